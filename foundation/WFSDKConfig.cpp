// WFSDKConfig is a record of fields; its accessors live in the header.
#include "foundation/WFSDKConfig.h"
