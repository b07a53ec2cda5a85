/* A minimal host of the library: creates a repository in a temporary directory, writes a
 * file, stages it and commits it, printing what each call reports. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "brel.h"

static void print_hash(const char *label, const uint8_t *bytes, size_t n) {
  printf("  %s ", label);
  for (size_t i = 0; i < n; ++i) printf("%02x", bytes[i]);
  printf("\n");
}

static void on_event(const BrelEvent *event, void *context) {
  (void)context;
  switch (brel_event_type(event)) {
    case BREL_EVENT_REVISION_COMMIT_BEGIN:
      printf("  commit begins\n");
      break;
    case BREL_EVENT_REVISION_COMMIT_END:
      printf("  commit stored %llu files, %llu directories\n",
             (unsigned long long)event->data.revision_commit_end.count.file_count,
             (unsigned long long)event->data.revision_commit_end.count.directory_count);
      break;
    case BREL_EVENT_REVISION_COMMIT_REVISION:
      printf("  revision number %llu\n",
             (unsigned long long)event->data.revision_commit_revision.revision_number);
      print_hash("revision", event->data.revision_commit_revision.revision, 32);
      break;
    case BREL_EVENT_COMPLETE:
      printf("  complete: status %d", event->data.complete.status);
      if (event->data.complete.detail.message != NULL) {
        printf(" (%.*s)", (int)event->data.complete.detail.message_len, event->data.complete.detail.message);
      }
      printf("\n");
      break;
    default:
      break;
  }
}

int main(void) {
  printf("brel %s\n", brel_version());
  const char *tmp = getenv("TMPDIR");
  char dir[512];
  snprintf(dir, sizeof dir, "%s/brel-example-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) return 1;
  char file[sizeof dir + 16];
  snprintf(file, sizeof file, "%s/hello.txt", dir);
  FILE *f = fopen(file, "w");
  if (f == NULL) return 1;
  fputs("hello\n", f);
  fclose(f);

  BrelGlobals globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = (BrelText){dir, strlen(dir)};
  globals.identity = (BrelText){"example", 7};
  globals.offline = 1; /* a local repository, no server */
  BrelCallback callback = {NULL, on_event};

  printf("create %s:\n", dir);
  BrelRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  int32_t status = brel_repository_create(&globals, &create, callback);

  if (status == 0) {
    printf("stage hello.txt:\n");
    BrelText path = {file, strlen(file)};
    BrelFileStageArgs stage;
    memset(&stage, 0, sizeof stage);
    stage.paths = (BrelTextArray){&path, 1};
    stage.scan = 1;
    status = brel_file_stage(&globals, &stage, callback);
  }
  if (status == 0) {
    printf("commit:\n");
    BrelRevisionCommitArgs commit;
    memset(&commit, 0, sizeof commit);
    commit.message = (BrelText){"first revision", 14};
    status = brel_revision_commit(&globals, &commit, callback);
  }
  fflush(stdout);
  return brel_shutdown() == 0 && status == 0 ? 0 : 1;
}
