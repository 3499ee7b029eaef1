/* A console game linked with the console edition: starts it against the
   server given on the command line and reports one error. */
#include <stdio.h>

#include "wrenfall/wf_console.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer_console_game <server url>\n");
    return 2;
  }
  WF_SetCrashServerUrl(argv[1]);
  if (WF_InitWithAppId("consumer-console-game") != 1) return 1;
  WF_PrintLog(1, "consumer", "started");
  WF_ReportException(4, "ConsumerError", "handled", "main", NULL, false);
  printf("consumer_console_game: started\n");
  return 0;
}
