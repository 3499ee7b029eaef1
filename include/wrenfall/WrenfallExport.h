// Marks the names that the shared libraries export; everything else is hidden.
#pragma once

#define WF_EXPORT __attribute__((visibility("default")))
