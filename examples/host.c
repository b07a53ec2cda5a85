/* A minimal host of the library: creates a repository in a temporary directory, writes a
 * file, stages it and commits it, makes a branch, switches back to main, edits and commits
 * there, then syncs back to the first revision, printing what each call reports. */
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
  /* The first revision committed, for the sync back. */
  char *first = (char *)context;
  if (first != NULL && first[0] == '\0' && brel_event_type(event) == BREL_EVENT_REVISION_COMMIT_REVISION) {
    for (size_t i = 0; i < 32; ++i) sprintf(first + 2 * i, "%02x", event->data.revision_commit_revision.revision[i]);
  }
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
    case BREL_EVENT_BRANCH_SWITCH_END:
      printf("  switched to %.*s\n", (int)event->data.branch_switch_end.branch.name.len,
             event->data.branch_switch_end.branch.name.ptr);
      print_hash("revision", event->data.branch_switch_end.branch.revision, 32);
      break;
    case BREL_EVENT_REVISION_SYNC_REVISION:
      printf("  synced\n");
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

/* Writes `text` as the whole content of `path`; 0 on success. */
static int write_file(const char *path, const char *text) {
  FILE *f = fopen(path, "w");
  if (f == NULL) return -1;
  fputs(text, f);
  return fclose(f) == 0 ? 0 : -1;
}

/* Stages the file (with a scan of it) and commits it with `message`. */
static int32_t stage_and_commit(const BrelGlobals *globals, BrelCallback callback, const char *file,
                                const char *message) {
  BrelText path = {file, strlen(file)};
  BrelFileStageArgs stage;
  memset(&stage, 0, sizeof stage);
  stage.paths = (BrelTextArray){&path, 1};
  stage.scan = 1;
  int32_t status = brel_file_stage(globals, &stage, callback);
  if (status != 0) return status;
  BrelRevisionCommitArgs commit;
  memset(&commit, 0, sizeof commit);
  commit.message = (BrelText){message, strlen(message)};
  return brel_revision_commit(globals, &commit, callback);
}

int main(void) {
  printf("brel %s\n", brel_version());
  const char *tmp = getenv("TMPDIR");
  char dir[512];
  snprintf(dir, sizeof dir, "%s/brel-example-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  if (mkdtemp(dir) == NULL) return 1;
  char file[sizeof dir + 16];
  snprintf(file, sizeof file, "%s/hello.txt", dir);
  if (write_file(file, "hello\n") != 0) return 1;

  BrelGlobals globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = (BrelText){dir, strlen(dir)};
  globals.identity = (BrelText){"example", 7};
  globals.offline = 1; /* a local repository, no server */
  char first[65] = {0};
  BrelCallback callback = {first, on_event};

  printf("create %s:\n", dir);
  BrelRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  int32_t status = brel_repository_create(&globals, &create, callback);

  if (status == 0) {
    printf("stage and commit hello.txt:\n");
    status = stage_and_commit(&globals, callback, file, "first revision");
  }
  if (status == 0) {
    printf("branch create feature:\n");
    BrelBranchCreateArgs branch;
    memset(&branch, 0, sizeof branch);
    branch.branch = (BrelText){"feature", 7};
    status = brel_branch_create(&globals, &branch, callback);
  }
  if (status == 0) {
    printf("switch to main:\n");
    BrelBranchSwitchArgs to_main;
    memset(&to_main, 0, sizeof to_main);
    to_main.branch = (BrelText){"main", 4};
    status = brel_branch_switch(&globals, &to_main, callback);
  }
  if (status == 0) {
    printf("edit hello.txt and commit:\n");
    if (write_file(file, "hello again\n") != 0) return 1;
    status = stage_and_commit(&globals, callback, file, "second revision");
  }
  if (status == 0) {
    printf("sync back to the first revision:\n");
    BrelRevisionSyncArgs sync;
    memset(&sync, 0, sizeof sync);
    sync.revision = (BrelText){first, strlen(first)};
    status = brel_revision_sync(&globals, &sync, callback);
  }
  fflush(stdout);
  return brel_shutdown() == 0 && status == 0 ? 0 : 1;
}
