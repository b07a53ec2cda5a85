/* A minimal host of the library: prints the library's version, then asks for the status
 * of the repository in the current directory, once blocking and once asynchronously. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "brel.h"

static void on_event(const BrelEvent *event, void *context) {
  atomic_int *done = context;
  switch (brel_event_type(event)) {
    case BREL_EVENT_LOG:
      printf("  log: %.*s\n", (int)event->data.log.message.len, event->data.log.message.ptr);
      break;
    case BREL_EVENT_COMPLETE:
      printf("  complete: status %d", event->data.complete.status);
      if (event->data.complete.detail.message != NULL) {
        printf(" (%.*s)", (int)event->data.complete.detail.message_len, event->data.complete.detail.message);
      }
      printf("\n");
      break;
    case BREL_EVENT_END:
      if (done != NULL) atomic_store(done, 1);
      break;
    default:
      break;
  }
}

int main(void) {
  printf("brel %s\n", brel_version());
  printf("user directory: %s\n", brel_user_directory());

  BrelLogConfig log;
  memset(&log, 0, sizeof log);
  brel_log_configure(&log);

  BrelGlobals globals;
  memset(&globals, 0, sizeof globals);
  BrelRepositoryStatusArgs args;
  memset(&args, 0, sizeof args);

  printf("repository status (blocking):\n");
  BrelCallback callback = {NULL, on_event};
  int32_t status = brel_repository_status(&globals, &args, callback);
  printf("  returned %d\n", status);

  printf("repository status (asynchronous):\n");
  atomic_int done = 0;
  BrelCallback async_callback = {&done, on_event};
  brel_repository_status_async(&globals, &args, async_callback);
  struct timespec pause = {0, 1000000};
  while (!atomic_load(&done)) nanosleep(&pause, NULL);

  return brel_shutdown() == 0 ? 0 : 1;
}
