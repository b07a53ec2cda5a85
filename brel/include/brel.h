/*
 * brel: the C interface of the brel client library.
 *
 * Every record, text and array that the library hands to the host belongs to the
 * library and is released by it; the host copies what it wants to keep.
 */
#ifndef BREL_H
#define BREL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define BREL_API __attribute__((visibility("default")))
#else
#define BREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Errors
 *
 * The outcome of an operation as the host sees it: a code (0 success, -1 internal error,
 * otherwise the code of the error's kind), the error's message, and the source locations
 * the failure passed, oldest first. Texts end with a NUL that their length does not
 * count; an absent text is a null pointer with length 0. Everything in these records
 * belongs to the library and is released by it.
 */
typedef struct BrelTraceLocation {
  const char *file; /* source file path relative to the source tree */
  uint64_t file_len;
  uint32_t line;
  uint32_t column;
  const char *context; /* the message of this location, or null */
  uint64_t context_len;
} BrelTraceLocation;

typedef struct BrelErrorDetail {
  int32_t error_code;
  const char *message; /* null on success */
  uint64_t message_len;
  const BrelTraceLocation *trace_locations; /* null when there are none */
  uint64_t trace_locations_len;
} BrelErrorDetail;

/* The build version: release version, "+", build number, "-", build tag. Static; never freed. */
BREL_API const char *brel_version(void);

/* Settings and shutdown
 *
 * The host's allocator: every block the library allocates comes from these functions.
 * Any power-of-two alignment may be asked for; a null result means out of memory. */
typedef void *(*BrelAllocFn)(size_t alignment, size_t size);
typedef void *(*BrelAllocZeroedFn)(size_t alignment, size_t size);
typedef void *(*BrelReallocFn)(void *block, size_t alignment, size_t new_size);
typedef void (*BrelFreeFn)(void *block);

/* Installs the host's allocator. Call it before anything else: returns 0 when it became
 * the library's allocator, 1 when an allocation had already happened or an allocator was
 * installed before. */
BREL_API int32_t brel_set_allocator(BrelAllocFn alloc, BrelAllocZeroedFn alloc_zeroed,
                                    BrelReallocFn realloc_fn, BrelFreeFn free_fn);

/* Limits the threads of all of the library's runtimes together (the environment variable
 * BREL_MAX_THREADS takes precedence; 0 sets no limit). Takes effect for runtimes built
 * later. Returns 0 when stored, 1 when a limit was set before. */
BREL_API int32_t brel_set_thread_limit(uint64_t limit);

/* Ends the library's use in this process: lets running work finish (bounded), closes
 * connections and stops the runtimes. Returns 0 for the call that shut down, 193 for any
 * later call; every operation called afterwards returns 193. */
BREL_API int32_t brel_shutdown(void);

/* Content settings */

/* Fixes the zstd level of new fragments once for the process: BREL_COMPRESSION_LEVEL
 * (1 to 22) when set and valid, else this level clamped to 1..22, or 6 when the level is
 * -1. Returns 0 when this call fixed it, 1 when it was fixed already (by an earlier call or
 * a compression that ran). */
BREL_API int32_t brel_set_compression_level(int32_t level);

/* Sets how new fragments are compressed: 0 not specified (zstd; a server preference may
 * apply), 1 none, 2 LZ4, 4 zstd. Returns 0, or 3 for a mode that cannot be set (3 or above
 * 4), which changes nothing. */
BREL_API int32_t brel_set_compression_mode(uint32_t mode);

/* Texts and arrays
 *
 * A text is UTF-8 bytes given as a pointer and a length in bytes, without a terminator;
 * a length of 0 is the empty text and its pointer is never read. Texts made by the
 * library also carry a NUL after the last byte. An array is a pointer to its first
 * element and an element count; a null pointer is the empty array whatever the count.
 */
typedef struct BrelText {
  const char *ptr;
  uint64_t len;
} BrelText;

#define BREL_ARRAY_OF(T, Name) \
  typedef struct Name {        \
    const T *ptr;              \
    uint64_t len;              \
  } Name;

BREL_ARRAY_OF(BrelText, BrelTextArray)
BREL_ARRAY_OF(uint32_t, BrelU32Array)
BREL_ARRAY_OF(uint8_t, BrelByteArray)

/* Logging and per-user directory */

/* The settings of brel_log_configure. */
typedef struct BrelLogConfig {
  uint8_t write_files;    /* 0: non-zero also writes dated log files */
  uint8_t reserved0;      /* 1: kept, no effect */
  BrelText file_path;     /* 8: directory of the log files; empty selects <data dir>/logs */
  BrelText file_prefix;   /* 24: first part of every log file's name; empty selects "brel" */
  uint32_t reserved1[3];  /* 40: kept, no effect */
  uint32_t file_count;    /* 52: dated files kept; 0 selects 8 */
} BrelLogConfig;          /* 56 bytes */

/* Turns the library's logging on: records of level debug and above go to the dated log
 * files (when write_files is set) and, when made inside an operation, to that operation's
 * callback as log events. Returns 0; 3 when file_path or file_prefix is not valid UTF-8 or
 * the prefix is not a plain file-name prefix (it holds "/" or ".."); 82 when the log
 * directory or the first log file cannot be created. Logging stays on in every case. */
BREL_API int32_t brel_log_configure(const BrelLogConfig *config);

/* The per-user configuration directory of the library ($XDG_CONFIG_HOME/brel, else
 * ~/.config/brel), NUL-terminated; the same pointer on every call, never freed. Empty
 * when it cannot be determined. */
BREL_API const char *brel_user_directory(void);


/* A content address: 32-byte hash, then 16-byte context. */
typedef struct BrelAddress {
  uint8_t hash[32];
  uint8_t context[16];
} BrelAddress;

/* Handles of objects that the library keeps between calls. */
typedef struct BrelStore {
  uint64_t handle_id;
} BrelStore;

typedef struct BrelRevisionTree {
  uint64_t handle_id;
} BrelRevisionTree;

/* A buffer supplied by the host; it counts as supplied when ptr is set and len > 0. */
typedef struct BrelBytesMut {
  uint8_t *ptr;
  int64_t len;
} BrelBytesMut;

/* Bytes of a binary metadata value. */
typedef struct BrelBinary {
  const uint8_t *payload;
  uint64_t length;
} BrelBinary;

/* Globals record, callback and events */

/* Taken first by every operation. Flags are single bytes passed on as stored. */
typedef struct BrelGlobals {
  BrelText repository_path;        /* 0 */
  BrelText working_directory;      /* 16 */
  BrelText correlation_id;         /* 32: empty gives a fresh random id */
  BrelText identity;               /* 48 */
  uint8_t force;                   /* 64 */
  uint8_t offline;                 /* 65 */
  uint8_t local;                   /* 66 */
  uint8_t remote;                  /* 67 */
  uint8_t dry_run;                 /* 68 */
  uint32_t max_connections;        /* 72 */
  uint32_t search_limit;           /* 76 */
  uint8_t search_nearest;          /* 80 */
  uint8_t no_gc;                   /* 81 */
  uint8_t in_memory;               /* 82 */
  uint64_t file_count_limit;       /* 88: 0 is no limit */
  uint64_t file_size_limit;        /* 96 */
  uint64_t compress_task_limit;    /* 104: 0 is no limit */
  uint8_t store_keep_alive;        /* 112 */
  uint64_t store_keep_alive_seconds; /* 120: 0 keeps 10 s; at most 3600 s */
  uint8_t sync_data;               /* 128 */
  uint8_t cache;                   /* 129 */
  BrelText identity_token;         /* 136 */
  BrelText access_token;           /* 152 */
  uint32_t stats;                  /* 168: non-zero collects statistics */
  uint64_t event_interval_ms;      /* 176 */
} BrelGlobals;                     /* 184 bytes */

/* Event kinds; a kind's number never changes. */
enum BrelEventKind {
  BREL_EVENT_PROGRESS = 0,
  BREL_EVENT_ERROR = 1,
  BREL_EVENT_COMPLETE = 2,
  BREL_EVENT_METADATA = 3,
  BREL_EVENT_LOG = 4,
  BREL_EVENT_END = 5,
  BREL_EVENT_MAINTENANCE = 6,
  BREL_EVENT_AUTH_URL = 7,
  BREL_EVENT_AUTH_USER_INFO = 8,
  BREL_EVENT_AUTH_USER_TOKEN = 9,
  BREL_EVENT_AUTH_IDENTITY = 10,
  BREL_EVENT_BRANCH_CREATE = 11,
  BREL_EVENT_BRANCH_MULTIPLE_INSTANCE = 12,
  BREL_EVENT_BRANCH_ARCHIVE = 13,
  BREL_EVENT_BRANCH_LIST_BEGIN = 14,
  BREL_EVENT_BRANCH_LIST_ENTRY = 15,
  BREL_EVENT_BRANCH_LIST_END = 16,
  BREL_EVENT_BRANCH_MERGE_ABORT_BEGIN = 17,
  BREL_EVENT_BRANCH_MERGE_ABORT_END = 18,
  BREL_EVENT_BRANCH_INFO = 19,
  BREL_EVENT_BRANCH_DIFF_BEGIN = 20,
  BREL_EVENT_BRANCH_DIFF_CHANGE_BEGIN = 21,
  BREL_EVENT_BRANCH_DIFF_CHANGE = 22,
  BREL_EVENT_BRANCH_DIFF_CHANGE_END = 23,
  BREL_EVENT_BRANCH_DIFF_CONFLICT_BEGIN = 24,
  BREL_EVENT_BRANCH_DIFF_CONFLICT = 25,
  BREL_EVENT_BRANCH_DIFF_CONFLICT_END = 26,
  BREL_EVENT_BRANCH_DIFF_END = 27,
  BREL_EVENT_BRANCH_LATEST_LIST_ENTRY = 28,
  BREL_EVENT_BRANCH_MERGE_CONFLICT_FILE = 29,
  BREL_EVENT_BRANCH_MERGE_LINK_SKIPPED = 30,
  BREL_EVENT_BRANCH_MERGE_UNRESOLVE_FILE = 31,
  BREL_EVENT_BRANCH_MERGE_UNRESOLVE_REVISION = 32,
  BREL_EVENT_BRANCH_MERGE_INTO_FILE_BEGIN = 33,
  BREL_EVENT_BRANCH_MERGE_INTO_FILE = 34,
  BREL_EVENT_BRANCH_MERGE_INTO_FILE_END = 35,
  BREL_EVENT_BRANCH_MERGE_INTO_FRAGMENT_BEGIN = 36,
  BREL_EVENT_BRANCH_MERGE_INTO_FRAGMENT_PROGRESS = 37,
  BREL_EVENT_BRANCH_MERGE_INTO_FRAGMENT_END = 38,
  BREL_EVENT_BRANCH_MERGE_INTO_REVISION = 39,
  BREL_EVENT_BRANCH_MERGE_INTO_SYNC_BEGIN = 40,
  BREL_EVENT_BRANCH_MERGE_INTO_SYNC_END = 41,
  BREL_EVENT_BRANCH_MERGE_RESOLVE_FILE = 42,
  BREL_EVENT_BRANCH_MERGE_RESOLVE_REVISION = 43,
  BREL_EVENT_BRANCH_MERGE_START_BEGIN = 44,
  BREL_EVENT_BRANCH_MERGE_START_END = 45,
  BREL_EVENT_CHERRY_PICK_START_BEGIN = 46,
  BREL_EVENT_CHERRY_PICK_START_END = 47,
  BREL_EVENT_CHERRY_PICK_ABORT_BEGIN = 48,
  BREL_EVENT_CHERRY_PICK_ABORT_END = 49,
  BREL_EVENT_CHERRY_PICK_CONFLICT_FILE = 50,
  BREL_EVENT_CHERRY_PICK_UNRESOLVE_FILE = 51,
  BREL_EVENT_CHERRY_PICK_UNRESOLVE_REVISION = 52,
  BREL_EVENT_CHERRY_PICK_RESOLVE_FILE = 53,
  BREL_EVENT_CHERRY_PICK_RESOLVE_REVISION = 54,
  BREL_EVENT_REVERT_START_BEGIN = 55,
  BREL_EVENT_REVERT_START_END = 56,
  BREL_EVENT_REVERT_ABORT_BEGIN = 57,
  BREL_EVENT_REVERT_ABORT_END = 58,
  BREL_EVENT_REVERT_RESOLVE_FILE = 59,
  BREL_EVENT_REVERT_RESOLVE_REVISION = 60,
  BREL_EVENT_REVERT_CONFLICT_FILE = 61,
  BREL_EVENT_REVERT_UNRESOLVE_FILE = 62,
  BREL_EVENT_REVERT_UNRESOLVE_REVISION = 63,
  BREL_EVENT_BRANCH_PROTECT = 64,
  BREL_EVENT_BRANCH_PUSH = 65,
  BREL_EVENT_BRANCH_PUSH_REVISION_UPDATE_BEGIN = 66,
  BREL_EVENT_BRANCH_PUSH_REVISION_UPDATE_END = 67,
  BREL_EVENT_BRANCH_PUSH_FRAGMENT_BEGIN = 68,
  BREL_EVENT_BRANCH_PUSH_FRAGMENT_PROGRESS = 69,
  BREL_EVENT_BRANCH_PUSH_FRAGMENT_END = 70,
  BREL_EVENT_BRANCH_PUSH_BRANCH_CREATE_BEGIN = 71,
  BREL_EVENT_BRANCH_PUSH_BRANCH_CREATE_END = 72,
  BREL_EVENT_BRANCH_PUSH_REVISION_PUSH_BEGIN = 73,
  BREL_EVENT_BRANCH_PUSH_REVISION_PUSH_UPDATE = 74,
  BREL_EVENT_BRANCH_PUSH_REVISION_PUSH_END = 75,
  BREL_EVENT_BRANCH_RESET = 76,
  BREL_EVENT_BRANCH_SWITCH_BEGIN = 77,
  BREL_EVENT_BRANCH_SWITCH_END = 78,
  BREL_EVENT_BRANCH_UNPROTECT = 79,
  BREL_EVENT_FILE_INFO = 80,
  BREL_EVENT_FILE_DIFF = 81,
  BREL_EVENT_FILE_HASH = 82,
  BREL_EVENT_FILE_HISTORY = 83,
  BREL_EVENT_FILE_WRITE = 84,
  BREL_EVENT_FILE_OBLITERATE = 85,
  BREL_EVENT_FILE_DUMP = 86,
  BREL_EVENT_FILE_DEPENDENCY_ADD_BEGIN = 87,
  BREL_EVENT_FILE_DEPENDENCY_ADD_ENTRY = 88,
  BREL_EVENT_FILE_DEPENDENCY_ADD_END = 89,
  BREL_EVENT_FILE_DEPENDENCY_REMOVE_BEGIN = 90,
  BREL_EVENT_FILE_DEPENDENCY_REMOVE_ENTRY = 91,
  BREL_EVENT_FILE_DEPENDENCY_REMOVE_END = 92,
  BREL_EVENT_FILE_DEPENDENCY_LIST_BEGIN = 93,
  BREL_EVENT_FILE_DEPENDENCY_LIST_FILE = 94,
  BREL_EVENT_FILE_DEPENDENCY_LIST_ENTRY = 95,
  BREL_EVENT_FILE_DEPENDENCY_LIST_FILE_END = 96,
  BREL_EVENT_FILE_DEPENDENCY_LIST_END = 97,
  BREL_EVENT_FILE_RESET_BEGIN = 98,
  BREL_EVENT_FILE_RESET_PROGRESS = 99,
  BREL_EVENT_FILE_RESET_END = 100,
  BREL_EVENT_FILE_RESET_FILE = 101,
  BREL_EVENT_FILTER_EXCLUDE = 102,
  BREL_EVENT_FILE_STAGE_BEGIN = 103,
  BREL_EVENT_FILE_STAGE_PROGRESS = 104,
  BREL_EVENT_FILE_STAGE_END = 105,
  BREL_EVENT_FILE_STAGE_REVISION = 106,
  BREL_EVENT_FILE_STAGE_FILE = 107,
  BREL_EVENT_FILE_UNSTAGE_BEGIN = 108,
  BREL_EVENT_FILE_UNSTAGE_PROGRESS = 109,
  BREL_EVENT_FILE_UNSTAGE_END = 110,
  BREL_EVENT_FILE_UNSTAGE_REVISION = 111,
  BREL_EVENT_FILE_UNSTAGE_FILE = 112,
  BREL_EVENT_FRAGMENT_WRITE = 113,
  BREL_EVENT_LAYER_ADD = 114,
  BREL_EVENT_LAYER_ENTRY = 115,
  BREL_EVENT_LAYER_REMOVE = 116,
  BREL_EVENT_LAYER_STAGED_ENTRY = 117,
  BREL_EVENT_LINK_BRANCH_CREATE = 118,
  BREL_EVENT_LINK_CHANGE = 119,
  BREL_EVENT_LINK_ENTRY = 120,
  BREL_EVENT_LINK_INFO = 121,
  BREL_EVENT_LOCK_FILE_ACQUIRE_BEGIN = 122,
  BREL_EVENT_LOCK_FILE_ACQUIRE = 123,
  BREL_EVENT_LOCK_FILE_STATUS_BEGIN = 124,
  BREL_EVENT_LOCK_FILE_STATUS = 125,
  BREL_EVENT_LOCK_FILE_QUERY_BEGIN = 126,
  BREL_EVENT_LOCK_FILE_QUERY = 127,
  BREL_EVENT_LOCK_FILE_RELEASE_BEGIN = 128,
  BREL_EVENT_LOCK_FILE_RELEASE = 129,
  BREL_EVENT_METADATA_CLEAR_FILE = 130,
  BREL_EVENT_METADATA_CLEAR_REVISION = 131,
  BREL_EVENT_PATH_IGNORE = 132,
  BREL_EVENT_REPOSITORY_CREATE = 133,
  BREL_EVENT_REPOSITORY_CLONE_BEGIN = 134,
  BREL_EVENT_REPOSITORY_CLONE_PROGRESS = 135,
  BREL_EVENT_REPOSITORY_CLONE_END = 136,
  BREL_EVENT_DEPENDENCY_RESOLVE_BEGIN = 137,
  BREL_EVENT_DEPENDENCY_RESOLVE_ITEM = 138,
  BREL_EVENT_DEPENDENCY_RESOLVE_END = 139,
  BREL_EVENT_REPOSITORY_DATA = 140,
  BREL_EVENT_REPOSITORY_CONFIG_GET = 141,
  BREL_EVENT_REPOSITORY_DUMP_BEGIN = 142,
  BREL_EVENT_REPOSITORY_DUMP_END = 143,
  BREL_EVENT_REPOSITORY_LIST_ENTRY = 144,
  BREL_EVENT_REPOSITORY_INSTANCE = 145,
  BREL_EVENT_REPOSITORY_VERIFY_STATE_BEGIN = 146,
  BREL_EVENT_REPOSITORY_VERIFY_STATE_END = 147,
  BREL_EVENT_REPOSITORY_VERIFY_FRAGMENT = 148,
  BREL_EVENT_REPOSITORY_VERIFY_FRAGMENT_MATCH = 149,
  BREL_EVENT_REPOSITORY_VERIFY_FRAGMENT_REMOTE = 150,
  BREL_EVENT_REPOSITORY_STATE_DUMP = 151,
  BREL_EVENT_REPOSITORY_STATE_DUMP_NODE = 152,
  BREL_EVENT_REPOSITORY_STATUS_REVISION = 153,
  BREL_EVENT_REPOSITORY_STATUS_FILE = 154,
  BREL_EVENT_REPOSITORY_STATUS_COUNT = 155,
  BREL_EVENT_REPOSITORY_STATUS_SUMMARY = 156,
  BREL_EVENT_REPOSITORY_STORE_IMMUTABLE_QUERY = 157,
  BREL_EVENT_REVISION_COMMIT_BEGIN = 158,
  BREL_EVENT_REVISION_COMMIT_PROGRESS = 159,
  BREL_EVENT_REVISION_COMMIT_END = 160,
  BREL_EVENT_REVISION_COMMIT_REVISION = 161,
  BREL_EVENT_REVISION_INFO = 162,
  BREL_EVENT_REVISION_INFO_DELTA = 163,
  BREL_EVENT_REVISION_DIFF_FILE = 164,
  BREL_EVENT_REVISION_FIND = 165,
  BREL_EVENT_REVISION_HISTORY = 166,
  BREL_EVENT_REVISION_HISTORY_ENTRY = 167,
  BREL_EVENT_REVISION_RESTORE_FILE_BEGIN = 168,
  BREL_EVENT_REVISION_RESTORE_FILE = 169,
  BREL_EVENT_REVISION_RESTORE_FILE_END = 170,
  BREL_EVENT_REVISION_RESTORE_FRAGMENT_BEGIN = 171,
  BREL_EVENT_REVISION_RESTORE_FRAGMENT_PROGRESS = 172,
  BREL_EVENT_REVISION_RESTORE_FRAGMENT_END = 173,
  BREL_EVENT_REVISION_RESTORE_REVISION = 174,
  BREL_EVENT_REVISION_RESTORE_SYNC_BEGIN = 175,
  BREL_EVENT_REVISION_RESTORE_SYNC_END = 176,
  BREL_EVENT_REVISION_RESOLVE = 177,
  BREL_EVENT_REVISION_SYNC_TARGET = 178,
  BREL_EVENT_REVISION_SYNC_FILE = 179,
  BREL_EVENT_REVISION_SYNC_PROGRESS = 180,
  BREL_EVENT_REVISION_SYNC_REVISION = 181,
  BREL_EVENT_REVISION_BISECT = 182,
  BREL_EVENT_NOTIFICATION_BRANCH_CREATED = 183,
  BREL_EVENT_NOTIFICATION_BRANCH_DELETED = 184,
  BREL_EVENT_NOTIFICATION_BRANCH_PUSHED = 185,
  BREL_EVENT_NOTIFICATION_RESOURCE_LOCKED = 186,
  BREL_EVENT_NOTIFICATION_RESOURCE_UNLOCKED = 187,
  BREL_EVENT_NOTIFICATION_SUBSCRIBED = 188,
  BREL_EVENT_NOTIFICATION_UNSUBSCRIBED = 189,
  BREL_EVENT_SHARED_STORE_CREATE = 190,
  BREL_EVENT_SHARED_STORE_INFO = 191,
  BREL_EVENT_SHARED_STORE_LIST = 192,
  BREL_EVENT_LINK_STAGED_ENTRY = 193,
  BREL_EVENT_STORAGE_OPENED = 194,
  BREL_EVENT_STORAGE_PUT_ITEM_COMPLETE = 195,
  BREL_EVENT_STORAGE_GET_HEADER = 196,
  BREL_EVENT_STORAGE_GET_DATA = 197,
  BREL_EVENT_STORAGE_GET_ITEM_COMPLETE = 198,
  BREL_EVENT_STORAGE_GET_METADATA_ITEM_COMPLETE = 199,
  BREL_EVENT_STORAGE_COPY_ITEM_COMPLETE = 200,
  BREL_EVENT_STORAGE_OBLITERATE_ITEM_COMPLETE = 201,
  BREL_EVENT_STORAGE_UPLOAD_ITEM_COMPLETE = 202,
  BREL_EVENT_REVISION_TREE_LOADED = 203,
  BREL_EVENT_REVISION_TREE_RESOLVE_PATH_COMPLETE = 204,
  BREL_EVENT_REVISION_TREE_CHILD = 205,
  BREL_EVENT_REVISION_TREE_NODE_INFO = 206,
  BREL_EVENT_REVISION_TREE_NODE_PATH = 207,
  BREL_EVENT_REVISION_TREE_ADD_COMPLETE = 208,
  BREL_EVENT_REVISION_TREE_DELETE_COMPLETE = 209,
  BREL_EVENT_REVISION_TREE_MODIFY_COMPLETE = 210,
  BREL_EVENT_REVISION_TREE_MOVE_COMPLETE = 211,
  BREL_EVENT_REVISION_TREE_METADATA_SET_COMPLETE = 212,
  BREL_EVENT_REVISION_TREE_METADATA_GET_COMPLETE = 213,
  BREL_EVENT_REVISION_TREE_COMMIT_COMPLETE = 214,
  BREL_EVENT_REVISION_TREE_CLOSE_COMPLETE = 215,
  BREL_EVENT_REVISION_TREE_LIST_CHILDREN_BEGIN = 216,
  BREL_EVENT_REVISION_TREE_INFO = 217,
  BREL_EVENT_STORAGE_MUTABLE_LOAD_ITEM_COMPLETE = 218,
  BREL_EVENT_STORAGE_MUTABLE_STORE_ITEM_COMPLETE = 219,
  BREL_EVENT_STORAGE_MUTABLE_COMPARE_AND_SWAP_ITEM_COMPLETE = 220,
  BREL_EVENT_STORAGE_MUTABLE_LIST_ENTRY = 221,
  BREL_EVENT_STORAGE_MUTABLE_LIST_ITEM_COMPLETE = 222,
  BREL_EVENT_EVICTION_BEGIN = 223,
  BREL_EVENT_EVICTION_PROGRESS = 224,
  BREL_EVENT_EVICTION_END = 225,
  BREL_EVENT_COMPACTION_BEGIN = 226,
  BREL_EVENT_COMPACTION_PROGRESS = 227,
  BREL_EVENT_COMPACTION_END = 228,
  BREL_EVENT_REVISION_TREE_BATCH_COMPLETE = 229,
  BREL_EVENT_REVISION_TREE_METADATA_CLEAR_COMPLETE = 230,
  BREL_EVENT_REVISION_COMMIT_STATS = 231,
  BREL_EVENT_BRANCH_PUSH_STATS = 232
};

/* Data of the error event (kind 1): a failure reported while the call goes on. */
typedef struct BrelErrorEventData {
  int32_t code;
  BrelText message;
} BrelErrorEventData;

/* Data of the complete event (kind 2): the call's status and its result. */
typedef struct BrelCompleteEventData {
  int32_t status;
  BrelErrorDetail detail;
} BrelCompleteEventData;

/* Data of the log event (kind 4): a log record produced while the call ran. */
typedef struct BrelLogEventData {
  uint32_t level;     /* 1 trace .. 5 error */
  uint32_t category;  /* 0 */
  int64_t timestamp;  /* UTC milliseconds since 1970-01-01 */
  BrelText location;  /* absent: null, 0 */
  BrelText message;
} BrelLogEventData;

/* Data of the end event (kind 5), the last event of every call. */
typedef struct BrelEndEventData {
  int32_t status; /* always 0 */
} BrelEndEventData;

/* Store maintenance progress (kinds 223 to 228): eviction counts fragments, compaction
 * counts bytes. */
typedef struct BrelEvictionBeginEventData {
  uint64_t target_fragments;
} BrelEvictionBeginEventData;
typedef struct BrelEvictionProgressEventData {
  uint64_t evicted;
} BrelEvictionProgressEventData;
typedef struct BrelEvictionEndEventData {
  uint64_t total_evicted;
} BrelEvictionEndEventData;
typedef struct BrelCompactionBeginEventData {
  uint64_t target_bytes;
} BrelCompactionBeginEventData;
typedef struct BrelCompactionProgressEventData {
  uint64_t compacted_bytes;
} BrelCompactionProgressEventData;
typedef struct BrelCompactionEndEventData {
  uint64_t total_compacted_bytes;
} BrelCompactionEndEventData;

/* The file counts of a commit. files is added + modified + moved + copied. */
typedef struct BrelCommitFileStatsData {
  uint64_t added;               /* 0 */
  uint64_t modified;            /* 8 */
  uint64_t deleted;             /* 16 */
  uint64_t moved;               /* 24 */
  uint64_t copied;              /* 32 */
  uint64_t directories_deleted; /* 40 */
  uint64_t files_read;          /* 48 */
  uint64_t bytes_transferred;   /* 56 */
  uint64_t files;               /* 64 */
  uint64_t file_bytes;          /* 72 */
} BrelCommitFileStatsData;     /* 80 bytes */

/* The 24 fragment-write counters of a call. */
typedef struct BrelFragmentWriteCountsData {
  uint64_t fragments_produced; /* 0 */
  uint64_t fragment_content_bytes; /* 8 */
  uint64_t fragments_deduplicated; /* 16 */
  uint64_t deduplicated_content_bytes; /* 24 */
  uint64_t fragments_processed; /* 32 */
  uint64_t processed_content_bytes; /* 40 */
  uint64_t data_fragments; /* 48 */
  uint64_t data_payload_bytes; /* 56 */
  uint64_t data_content_bytes; /* 64 */
  uint64_t fragmentlists; /* 72 */
  uint64_t fragmentlist_payload_bytes; /* 80 */
  uint64_t no_payload_fragments; /* 88 */
  uint64_t no_payload_content_bytes; /* 96 */
  uint64_t local_writes; /* 104 */
  uint64_t local_metadata_writes; /* 112 */
  uint64_t local_payload_writes; /* 120 */
  uint64_t local_payload_bytes; /* 128 */
  uint64_t remote_writes; /* 136 */
  uint64_t remote_copy_writes; /* 144 */
  uint64_t remote_put_writes; /* 152 */
  uint64_t remote_put_bytes; /* 160 */
  uint64_t remote_already_durable; /* 168 */
  uint64_t local_only_writes; /* 176 */
  uint64_t remote_upload_failed; /* 184 */
} BrelFragmentWriteCountsData; /* 192 bytes */

/* Data of the revisionCommitStats event (kind 231), sent once per commit when the call
 * option stats is not 0: the commit's file counts and how much each fragment-write
 * counter grew while it ran. */
typedef struct BrelRevisionCommitStatsEventData {
  BrelCommitFileStatsData files;          /* 0 */
  BrelFragmentWriteCountsData fragments;  /* 80 */
} BrelRevisionCommitStatsEventData;      /* 272 bytes */

/* The header of a stored fragment. */
typedef struct BrelFragment {
  uint32_t flags;        /* 0: flag bits of the stored header */
  uint32_t size_payload; /* 4: bytes as stored */
  uint64_t size_content; /* 8: bytes of content the fragment stands for */
} BrelFragment;         /* 16 bytes */

/* Data of the fragmentWrite event (kind 113), sent for every fragment that a content
 * write of the call stored or found stored, when the write reports its fragments. */
typedef struct BrelFragmentWriteEventData {
  BrelFragment fragment; /* 0 */
  uint8_t deduplicated;  /* 16: 1 when the fragment was already stored, else 0 */
} BrelFragmentWriteEventData; /* 24 bytes */

/* Data of the branchPushStats event (kind 232), sent once per branch push. */
typedef struct BrelBranchPushStatsEventData {
  uint64_t deduplicated;
  uint64_t copied;
  uint64_t put;
} BrelBranchPushStatsEventData;

/* The counts of a staging call (the count of fileStageProgress and fileStageEnd):
 * directories and files modified, added, deleted and moved, and the sum of the eight. */
typedef struct BrelFileStageCountData {
  uint64_t directory_modify_count; /* 0 */
  uint64_t directory_add_count;    /* 8 */
  uint64_t directory_delete_count; /* 16 */
  uint64_t directory_move_count;   /* 24 */
  uint64_t file_modify_count;      /* 32 */
  uint64_t file_add_count;         /* 40 */
  uint64_t file_delete_count;      /* 48 */
  uint64_t file_move_count;        /* 56 */
  uint64_t total_count;            /* 64 */
} BrelFileStageCountData;         /* 72 bytes */

/* Data of filterExclude (kind 102): a path the repository's filters kept out. reason: 0 the
 * ignore rules (the file ".brelignore" at the root of the working tree), 1 the view rules
 * (the file "view" in the ".brel" folder). */
typedef struct BrelFilterExcludeEventData {
  uint8_t reason; /* 0 */
  BrelText path;  /* 8 */
} BrelFilterExcludeEventData; /* 24 bytes */
/* Data of fileStageBegin (kind 103): the number of paths the call named. */
typedef struct BrelFileStageBeginEventData {
  uint64_t path_count;
} BrelFileStageBeginEventData;
/* Data of fileStageProgress (kind 104): the counts so far. */
typedef struct BrelFileStageProgressEventData {
  BrelFileStageCountData count;
} BrelFileStageProgressEventData;
/* Data of fileStageEnd (kind 105): the final counts. */
typedef struct BrelFileStageEndEventData {
  BrelFileStageCountData count;
} BrelFileStageEndEventData;
/* Data of fileStageRevision (kind 106): the repository whose staged state was written and
 * the written state's address. */
typedef struct BrelFileStageRevisionEventData {
  uint8_t repository[16]; /* 0 */
  uint8_t revision[32];   /* 16 */
} BrelFileStageRevisionEventData; /* 48 bytes */
/* Data of fileStageFile (kind 107): one file whose staged state changed. from_path is the
 * path a moved file had (null, 0 otherwise); action: keep 0, add 1, delete 2, move 3,
 * copy 4. */
typedef struct BrelFileStageFileEventData {
  BrelText from_path; /* 0 */
  BrelText path;      /* 16 */
  uint32_t action;    /* 32 */
} BrelFileStageFileEventData; /* 40 bytes */
/* Data of pathIgnore (kind 132): a path the call passed over. */
typedef struct BrelPathIgnoreEventData {
  BrelText path;
} BrelPathIgnoreEventData;

/* Data of repositoryStatusRevision (kind 153): where the working tree stands. Hashes are
 * zero where nothing is known; the flags are 0 or 1. */
typedef struct BrelRepositoryStatusRevisionEventData {
  uint8_t repository[16];                    /* 0 */
  uint8_t branch[16];                        /* 16 */
  BrelText branch_name;                      /* 32 */
  uint8_t revision[32];                      /* 48 */
  uint64_t revision_number;                  /* 80 */
  uint8_t revision_staged[32];               /* 88 */
  uint8_t revision_merged[32];               /* 120 */
  uint8_t revision_merged_parent_branch[32]; /* 152 */
  uint8_t revision_local[32];                /* 184 */
  uint64_t revision_local_number;            /* 216 */
  uint8_t revision_remote[32];               /* 224 */
  uint64_t revision_remote_number;           /* 256 */
  uint8_t is_local_ahead;                    /* 264 */
  uint8_t is_remote_ahead;                   /* 265 */
  uint8_t remote_available;                  /* 266 */
  uint8_t remote_authorized;                 /* 267 */
  uint8_t remote_branch_exist;               /* 268 */
} BrelRepositoryStatusRevisionEventData;     /* 272 bytes */
/* Data of repositoryStatusFile (kind 154): one changed entry. action: modify 0, add 1,
 * delete 2, move 3, copy 4; type: directory 0, file 1, link 2. from_path only for a move
 * (null, 0 otherwise). */
typedef struct BrelRepositoryStatusFileEventData {
  BrelText path;                     /* 0 */
  uint64_t size;                     /* 16 */
  uint32_t action;                   /* 24 */
  uint32_t type;                     /* 28 */
  uint8_t flag_staged;               /* 32 */
  uint8_t flag_merged;               /* 33 */
  uint8_t flag_conflict;             /* 34 */
  uint8_t flag_conflict_unresolved;  /* 35 */
  uint8_t flag_conflict_automerged;  /* 36 */
  uint8_t flag_conflict_mine;        /* 37 */
  uint8_t flag_conflict_theirs;      /* 38 */
  uint8_t flag_dirty;                /* 39 */
  BrelText from_path;                /* 40 */
} BrelRepositoryStatusFileEventData; /* 56 bytes */
/* Data of repositoryStatusCount (kind 155). */
typedef struct BrelRepositoryStatusCountEventData {
  uint64_t directories; /* 0 */
  uint64_t files;       /* 8 */
} BrelRepositoryStatusCountEventData;
/* Data of repositoryStatusSummary (kind 156): the changes found, by action, and the files
 * compared by content or vouched for by their modification-time record. */
typedef struct BrelRepositoryStatusSummaryEventData {
  uint64_t adds;          /* 0 */
  uint64_t deletes;       /* 8 */
  uint64_t modifies;      /* 16 */
  uint64_t moves;         /* 24 */
  uint64_t copies;        /* 32 */
  uint64_t hash_checks;   /* 40 */
  uint64_t mtime_matches; /* 48 */
} BrelRepositoryStatusSummaryEventData;
/* Data of fileInfo (kind 80): what a revision records at a path and what the working tree
 * holds there. */
typedef struct BrelFileInfoEventData {
  BrelText path;          /* 0 */
  uint8_t context[16];    /* 16 */
  uint8_t hash[32];       /* 32 */
  uint8_t is_file;        /* 64 */
  uint8_t is_dir;         /* 65 */
  uint8_t flag_modified;  /* 66 */
  uint8_t flag_deleted;   /* 67 */
  uint8_t flag_added;     /* 68 */
  uint8_t flag_conflict;  /* 69 */
  uint16_t mode;          /* 70 */
  uint64_t size;          /* 72 */
  uint64_t local_size;    /* 80 */
  uint8_t local_hash[32]; /* 88 */
  uint64_t filter_size;   /* 120 */
} BrelFileInfoEventData;  /* 128 bytes */

/* Types of metadata values; any number outside 1 to 6 is binary. */
typedef uint32_t BrelMetadataType;
enum {
  BREL_METADATA_ADDRESS = 1,
  BREL_METADATA_BOOLEAN = 2,
  BREL_METADATA_CONTEXT = 3,
  BREL_METADATA_HASH = 4,
  BREL_METADATA_NUMERIC = 5,
  BREL_METADATA_STRING = 6,
  BREL_METADATA_BINARY = 255
};
BREL_ARRAY_OF(BrelMetadataType, BrelMetadataTypeArray)

/* A typed metadata value: its type, then its data 8 bytes in. */
typedef struct BrelMetadataValue {
  BrelMetadataType type;
  union {
    BrelAddress address;
    uint8_t boolean;
    uint8_t context[16];
    uint8_t hash[32];
    uint64_t numeric;
    BrelText string;
    BrelBinary binary;
  } data;
} BrelMetadataValue; /* 56 bytes */

/* Data of metadata (kind 3): one entry of a metadata block, its key and its typed value. */
typedef struct BrelMetadataEventData {
  BrelText key;            /* 0 */
  BrelMetadataValue value; /* 16 */
} BrelMetadataEventData;   /* 72 bytes */
/* Data of repositoryCreate (kind 133): the new repository's id, name and absolute path. */
typedef struct BrelRepositoryCreateEventData {
  uint8_t id[16]; /* 0 */
  BrelText name;  /* 16 */
  BrelText path;  /* 32 */
} BrelRepositoryCreateEventData; /* 48 bytes */
/* Data of repositoryData (kind 140): a repository's ids, its server and its metadata. */
typedef struct BrelRepositoryDataEventData {
  BrelText remote_url;          /* 0 */
  uint8_t id[16];               /* 16 */
  uint8_t instance_id[16];      /* 32 */
  BrelText name;                /* 48 */
  BrelText description;         /* 64 */
  uint8_t default_branch[16];   /* 80 */
  BrelText default_branch_name; /* 96 */
  BrelText creator;             /* 112 */
  uint64_t created;             /* 128: Unix seconds */
} BrelRepositoryDataEventData;  /* 136 bytes */
/* Data of repositoryConfigGet (kind 141): the key asked for and its value. */
typedef struct BrelRepositoryConfigGetEventData {
  BrelText key;   /* 0 */
  BrelText value; /* 16 */
} BrelRepositoryConfigGetEventData; /* 32 bytes */
/* Data of repositoryInstance (kind 145): one registered working instance. stale: 0 active,
 * 1 path missing, 2 superseded, 3 checkout missing. */
typedef struct BrelRepositoryInstanceEventData {
  uint8_t instance_id[16]; /* 0 */
  BrelText path;           /* 16 */
  BrelText branch_name;    /* 32 */
  uint8_t branch[16];      /* 48 */
  uint8_t revision[32];    /* 64 */
  uint8_t stale;           /* 96 */
} BrelRepositoryInstanceEventData; /* 104 bytes */

/* Data of sharedStoreCreate (kind 190): the store directory that was created. */
typedef struct BrelSharedStoreCreateEventData {
  BrelText path; /* 0 */
} BrelSharedStoreCreateEventData; /* 16 bytes */
/* Data of sharedStoreInfo (kind 191): whether repositories use shared stores
 * automatically, and for each default shared store of the global configuration, in key
 * order, its remote key, its store directory and whether that exists (1) or not (0). */
typedef struct BrelSharedStoreInfoEventData {
  uint8_t use_automatically; /* 0 */
  BrelTextArray remote_urls; /* 8 */
  BrelTextArray paths;       /* 24 */
  BrelByteArray exists;      /* 40 */
} BrelSharedStoreInfoEventData; /* 56 bytes */

/* One point of a branch's stack: the parent branch and the revision at which the branch
 * left it. */
typedef struct BrelBranchPoint {
  uint8_t branch[16];   /* 0 */
  uint8_t revision[32]; /* 16 */
} BrelBranchPoint;      /* 48 bytes */
BREL_ARRAY_OF(BrelBranchPoint, BrelBranchPointArray)
/* Data of branchCreate (kind 11): the branch created and the revision it starts at;
 * is_commit 1 when a revision was committed for it. */
typedef struct BrelBranchCreateEventData {
  BrelText name;      /* 0 */
  uint8_t latest[32]; /* 16 */
  uint8_t is_commit;  /* 48 */
} BrelBranchCreateEventData; /* 56 bytes */
/* Data of branchListBegin (kind 14) and branchListEnd (kind 16): where the branches of
 * the pass come from (0 the local repository, 1 the server) and, at the end, how many
 * entries the pass sent. */
typedef struct BrelBranchListBeginEventData {
  uint32_t location; /* 0 */
} BrelBranchListBeginEventData; /* 4 bytes */
typedef struct BrelBranchListEndEventData {
  uint32_t location; /* 0 */
  uint64_t count;    /* 8 */
} BrelBranchListEndEventData; /* 16 bytes */
/* Data of branchListEntry (kind 15): one branch of a list pass. latest is zero without
 * a head and for archived entries; the stack is nearest parent first. */
typedef struct BrelBranchListEntryEventData {
  uint32_t location;          /* 0 */
  uint8_t id[16];             /* 4 */
  BrelText name;              /* 24 */
  BrelText category;          /* 40 */
  uint8_t latest[32];         /* 56 */
  BrelBranchPointArray stack; /* 88 */
  BrelText creator;           /* 104 */
  uint64_t created;           /* 120 */
  uint8_t is_current;         /* 128 */
  uint8_t archived;           /* 129 */
} BrelBranchListEntryEventData; /* 136 bytes */
/* Data of branchInfo (kind 19): one branch as the local records and the server know it.
 * parent and branch_point are those of the stack's first entry. */
typedef struct BrelBranchInfoEventData {
  uint8_t id[16];             /* 0 */
  BrelText name;              /* 16 */
  BrelText category;          /* 32 */
  uint8_t latest[32];         /* 48 */
  uint8_t latest_remote[32];  /* 80 */
  uint8_t parent[16];         /* 112 */
  uint8_t branch_point[32];   /* 128 */
  BrelText creator;           /* 160 */
  uint64_t created;           /* 176 */
  BrelBranchPointArray stack; /* 184 */
  uint8_t archived;           /* 200 */
} BrelBranchInfoEventData;    /* 208 bytes */
/* A branch switch (branchSwitchBegin, kind 77, and branchSwitchEnd, kind 78): the branch
 * switched to, its new local latest revision, the server's latest (zero when the server's
 * state was not used), the revision the working tree goes to, and which side the switch
 * followed (location: 0 local, 1 remote). */
typedef struct BrelBranchSwitchData {
  uint8_t id[16];             /* 0 */
  BrelText name;              /* 16 */
  uint8_t latest_local[32];   /* 32 */
  uint8_t latest_remote[32];  /* 64 */
  uint8_t revision[32];       /* 96 */
  uint32_t location;          /* 128 */
} BrelBranchSwitchData;       /* 136 bytes */
typedef struct BrelBranchSwitchBeginEventData {
  BrelBranchSwitchData branch; /* 0 */
} BrelBranchSwitchBeginEventData; /* 136 bytes */
typedef struct BrelBranchSwitchEndEventData {
  BrelBranchSwitchData branch; /* 0 */
} BrelBranchSwitchEndEventData; /* 136 bytes */
/* One working instance's id. */
typedef struct BrelInstanceId {
  uint8_t bytes[16];
} BrelInstanceId;
BREL_ARRAY_OF(BrelInstanceId, BrelInstanceIdArray)
/* Data of branchMultipleInstance (kind 12): the other working instances whose current
 * branch is this branch, with their paths (the two arrays in the same order). */
typedef struct BrelBranchMultipleInstanceEventData {
  uint8_t branch[16];                /* 0 */
  BrelInstanceIdArray instance_ids;  /* 16 */
  BrelTextArray instance_paths;      /* 32 */
} BrelBranchMultipleInstanceEventData; /* 48 bytes */

/* Data of revisionSyncFile (kind 179): one working-tree entry a realization changed.
 * action: keep 0, add 1, delete 2, move 3, copy 4; flag_file 1 for a file. */
typedef struct BrelRevisionSyncFileEventData {
  BrelText path;     /* 0 */
  uint64_t size;     /* 16 */
  uint32_t action;   /* 24 */
  uint8_t flag_file; /* 28 */
} BrelRevisionSyncFileEventData; /* 32 bytes */
/* Data of revisionSyncProgress (kind 180): the counters of a realization. */
typedef struct BrelRevisionSyncProgressEventData {
  uint64_t file_update;         /* 0 */
  uint64_t file_update_total;   /* 8 */
  uint64_t file_delete;         /* 16 */
  uint64_t file_delete_total;   /* 24 */
  uint64_t file_automerge;      /* 32 */
  uint64_t file_conflict;       /* 40 */
  uint64_t bytes_update;        /* 48 */
  uint64_t bytes_update_total;  /* 56 */
  uint8_t discovery_complete;   /* 64 */
} BrelRevisionSyncProgressEventData; /* 72 bytes */
/* Data of revisionSyncTarget (kind 178): where a revision sync goes, before it changes
 * anything. remote: the server's endpoint text (empty without a connection); branch: the
 * instance's branch (the default branch when it is on none); branch_name: its name (its id
 * as text when its metadata cannot be read); local 0 when the target is the server's
 * latest; remote_available 1 when the repository has a remote (also after a failed
 * connection); remote_authorized 1 when the server answered the branch query. */
typedef struct BrelRevisionSyncTargetEventData {
  BrelText remote;                  /* 0 */
  uint8_t repository[16];           /* 16 */
  uint8_t branch[16];               /* 32 */
  BrelText branch_name;             /* 48 */
  uint8_t source_revision[32];      /* 64 */
  uint64_t source_revision_number;  /* 96 */
  uint8_t target_revision[32];      /* 104 */
  uint64_t target_revision_number;  /* 136 */
  uint8_t is_latest;                /* 144 */
  uint8_t local;                    /* 145 */
  uint8_t remote_available;         /* 146 */
  uint8_t remote_authorized;        /* 147 */
} BrelRevisionSyncTargetEventData;  /* 152 bytes */
/* Data of revisionSyncRevision (kind 181): the branch and revision a revision sync left
 * the instance on; the flags are those of a merged revision (0 otherwise). */
typedef struct BrelRevisionSyncRevisionEventData {
  uint8_t branch[16];        /* 0 */
  uint8_t revision[32];      /* 16 */
  uint64_t revision_number;  /* 48 */
  uint8_t flag_merge;        /* 56 */
  uint8_t flag_conflict;     /* 57 */
} BrelRevisionSyncRevisionEventData; /* 64 bytes */
/* Data of revisionResolve (kind 177): a revision specifier being resolved through a
 * branch. target: 1 a revision number, 2 the latest revision, 3 a full hash;
 * revision_number is the number for target 1 (else 0), revision the hash for target 3
 * (else zero); remote and local are the look-up's scope (1 allowed, 0 not). */
typedef struct BrelRevisionResolveEventData {
  uint8_t repository[16];   /* 0 */
  uint8_t branch[16];       /* 16 */
  uint32_t target;          /* 32 */
  uint64_t revision_number; /* 40 */
  uint8_t revision[32];     /* 48 */
  uint8_t remote;           /* 80 */
  uint8_t local;            /* 81 */
} BrelRevisionResolveEventData; /* 88 bytes */

/* The counters of a commit (revisionCommitProgress and revisionCommitEnd). */
typedef struct BrelRevisionCommitCountData {
  uint64_t directory_count;        /* 0 */
  uint64_t directory_total;        /* 8 */
  uint64_t file_count;             /* 16 */
  uint64_t file_total;             /* 24 */
  uint64_t directory_delete_count; /* 32 */
  uint64_t file_modify_count;      /* 40 */
  uint64_t file_delete_count;      /* 48 */
  uint64_t bytes_transferred;      /* 56 */
  uint64_t bytes_total;            /* 64 */
  uint8_t discovery_complete;      /* 72: 0 or 1 */
} BrelRevisionCommitCountData;     /* 80 bytes */
/* Data of revisionCommitBegin (kind 158). */
typedef struct BrelRevisionCommitBeginEventData {
  uint8_t unused;
} BrelRevisionCommitBeginEventData;
/* Data of revisionCommitProgress (kind 159): the counts so far. */
typedef struct BrelRevisionCommitProgressEventData {
  BrelRevisionCommitCountData count;
} BrelRevisionCommitProgressEventData;
/* Data of revisionCommitEnd (kind 160): the counts once the changes are stored. */
typedef struct BrelRevisionCommitEndEventData {
  BrelRevisionCommitCountData count;
} BrelRevisionCommitEndEventData;
/* Data of revisionCommitRevision (kind 161): the revision a commit created, its number
 * and its parents as its state records them. */
typedef struct BrelRevisionCommitRevisionEventData {
  uint8_t repository[16];   /* 0 */
  uint8_t branch[16];       /* 16 */
  uint8_t revision[32];     /* 32 */
  uint64_t revision_number; /* 64 */
  uint8_t parent[32];       /* 72 */
  uint8_t parent_other[32]; /* 104 */
} BrelRevisionCommitRevisionEventData; /* 136 bytes */

/* The record handed to the callback: a kind, then that kind's data 8 bytes in. The
 * record and everything it points to are valid only while the callback runs. */
typedef struct BrelEvent {
  uint32_t kind;
  union {
    BrelErrorEventData error;
    BrelCompleteEventData complete;
    BrelLogEventData log;
    BrelEndEventData end;
    BrelEvictionBeginEventData eviction_begin;
    BrelEvictionProgressEventData eviction_progress;
    BrelEvictionEndEventData eviction_end;
    BrelCompactionBeginEventData compaction_begin;
    BrelCompactionProgressEventData compaction_progress;
    BrelCompactionEndEventData compaction_end;
    BrelRevisionCommitStatsEventData revision_commit_stats;
    BrelBranchPushStatsEventData branch_push_stats;
    BrelFragmentWriteEventData fragment_write;
    BrelFilterExcludeEventData filter_exclude;
    BrelFileStageBeginEventData file_stage_begin;
    BrelFileStageProgressEventData file_stage_progress;
    BrelFileStageEndEventData file_stage_end;
    BrelFileStageRevisionEventData file_stage_revision;
    BrelFileStageFileEventData file_stage_file;
    BrelPathIgnoreEventData path_ignore;
    BrelRepositoryStatusRevisionEventData repository_status_revision;
    BrelRepositoryStatusFileEventData repository_status_file;
    BrelRepositoryStatusCountEventData repository_status_count;
    BrelRepositoryStatusSummaryEventData repository_status_summary;
    BrelFileInfoEventData file_info;
    BrelMetadataEventData metadata;
    BrelRepositoryCreateEventData repository_create;
    BrelRepositoryDataEventData repository_data;
    BrelRepositoryConfigGetEventData repository_config_get;
    BrelRepositoryInstanceEventData repository_instance;
    BrelSharedStoreCreateEventData shared_store_create;
    BrelSharedStoreInfoEventData shared_store_info;
    BrelRevisionCommitBeginEventData revision_commit_begin;
    BrelRevisionCommitProgressEventData revision_commit_progress;
    BrelRevisionCommitEndEventData revision_commit_end;
    BrelRevisionCommitRevisionEventData revision_commit_revision;
    BrelBranchCreateEventData branch_create;
    BrelBranchListBeginEventData branch_list_begin;
    BrelBranchListEntryEventData branch_list_entry;
    BrelBranchListEndEventData branch_list_end;
    BrelBranchInfoEventData branch_info;
    BrelRevisionSyncFileEventData revision_sync_file;
    BrelRevisionSyncProgressEventData revision_sync_progress;
    BrelRevisionResolveEventData revision_resolve;
    BrelRevisionSyncTargetEventData revision_sync_target;
    BrelRevisionSyncRevisionEventData revision_sync_revision;
    BrelBranchSwitchBeginEventData branch_switch_begin;
    BrelBranchSwitchEndEventData branch_switch_end;
    BrelBranchMultipleInstanceEventData branch_multiple_instance;
    uint8_t _size[272];
    uint64_t _align;
  } data;
} BrelEvent; /* 280 bytes */

/* The host's event function: the event first, the host's context second. */
typedef void (*BrelEventFunction)(const BrelEvent *event, void *context);

/* Taken last by every operation. A null function runs the call without events. */
typedef struct BrelCallback {
  void *context;
  BrelEventFunction function;
} BrelCallback;

/* Argument records: one per operation, read only during the call. */

/* Values of BrelRepositoryCreateArgs.vfs and BrelRepositoryCloneArgs.vfs. */
typedef uint32_t BrelVfsType;
enum { BREL_VFS_NONE = 0, BREL_VFS_DEFAULT = 1, BREL_VFS_ZUVI = 2 };

/* Values of use_shared_store. */
typedef uint32_t BrelUseSharedStore;
enum { BREL_USE_SHARED_STORE_INHERIT = 0, BREL_USE_SHARED_STORE_ENABLED = 1, BREL_USE_SHARED_STORE_DISABLED = 2 };

/* Kinds of mutable-store keys. */
typedef uint32_t BrelStorageKeyType;
enum {
  BREL_STORAGE_KEY_UNTYPED = 0,
  BREL_STORAGE_KEY_BRANCH_METADATA = 1,
  BREL_STORAGE_KEY_BRANCH_ID = 2,
  BREL_STORAGE_KEY_BRANCH_LATEST_POINTER = 3,
  BREL_STORAGE_KEY_REPOSITORY_METADATA = 4,
  BREL_STORAGE_KEY_REPOSITORY_ID = 5,
  BREL_STORAGE_KEY_INSTANCE = 6,
  BREL_STORAGE_KEY_RESOLVE = 7
};


typedef struct BrelRevisionTreeCommitOptions {
  uint8_t remote_write;
} BrelRevisionTreeCommitOptions;

typedef struct BrelStorageRemoteConfig {
  BrelText remote_url;
} BrelStorageRemoteConfig;

/* Items and entries of the argument records */

typedef struct BrelRevisionTreeAddEntry {
  uint64_t entry_id; /* 0 */
  uint32_t parent_node_id; /* 8 */
  uint32_t parent_entry_index; /* 12 */
  BrelText name; /* 16 */
  uint32_t kind; /* 32 */
  uint16_t mode; /* 36 */
  uint64_t size; /* 40 */
  BrelAddress address; /* 48 */
} BrelRevisionTreeAddEntry; /* 96 bytes */
BREL_ARRAY_OF(BrelRevisionTreeAddEntry, BrelRevisionTreeAddEntryArray)

typedef struct BrelRevisionTreeDeleteEntry {
  uint64_t entry_id; /* 0 */
  uint32_t node_id; /* 8 */
} BrelRevisionTreeDeleteEntry; /* 16 bytes */
BREL_ARRAY_OF(BrelRevisionTreeDeleteEntry, BrelRevisionTreeDeleteEntryArray)

typedef struct BrelRevisionTreeMetadataClearEntry {
  uint64_t entry_id; /* 0 */
  BrelText key; /* 8 */
} BrelRevisionTreeMetadataClearEntry; /* 24 bytes */
BREL_ARRAY_OF(BrelRevisionTreeMetadataClearEntry, BrelRevisionTreeMetadataClearEntryArray)

typedef struct BrelRevisionTreeMetadataGetEntry {
  uint64_t entry_id; /* 0 */
  BrelText key; /* 8 */
} BrelRevisionTreeMetadataGetEntry; /* 24 bytes */
BREL_ARRAY_OF(BrelRevisionTreeMetadataGetEntry, BrelRevisionTreeMetadataGetEntryArray)

typedef struct BrelRevisionTreeMetadataSetEntry {
  uint64_t entry_id; /* 0 */
  BrelText key; /* 8 */
  BrelMetadataValue value; /* 24 */
} BrelRevisionTreeMetadataSetEntry; /* 80 bytes */
BREL_ARRAY_OF(BrelRevisionTreeMetadataSetEntry, BrelRevisionTreeMetadataSetEntryArray)

typedef struct BrelRevisionTreeModifyEntry {
  uint64_t entry_id; /* 0 */
  uint32_t node_id; /* 8 */
  uint16_t mode; /* 12 */
  uint64_t size; /* 16 */
  BrelAddress address; /* 24 */
} BrelRevisionTreeModifyEntry; /* 72 bytes */
BREL_ARRAY_OF(BrelRevisionTreeModifyEntry, BrelRevisionTreeModifyEntryArray)

typedef struct BrelRevisionTreeMoveEntry {
  uint64_t entry_id; /* 0 */
  uint32_t node_id; /* 8 */
  uint32_t destination_parent_id; /* 12 */
  BrelText dst_name; /* 16 */
} BrelRevisionTreeMoveEntry; /* 32 bytes */
BREL_ARRAY_OF(BrelRevisionTreeMoveEntry, BrelRevisionTreeMoveEntryArray)

typedef struct BrelStorageCopyItem {
  uint64_t id; /* 0 */
  uint8_t source_partition[16]; /* 8 */
  uint8_t target_partition[16]; /* 24 */
  BrelAddress source_address; /* 40 */
  uint8_t target_context[16]; /* 88 */
} BrelStorageCopyItem; /* 104 bytes */
BREL_ARRAY_OF(BrelStorageCopyItem, BrelStorageCopyItemArray)

typedef struct BrelStorageGetItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  BrelAddress address; /* 24 */
  uint64_t offset; /* 72 */
  uint64_t length; /* 80 */
  uint8_t streaming; /* 88 */
  uint8_t local_cache; /* 89 */
  BrelBytesMut data_out; /* 96 */
} BrelStorageGetItem; /* 112 bytes */
BREL_ARRAY_OF(BrelStorageGetItem, BrelStorageGetItemArray)

typedef struct BrelStorageGetFileItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  BrelAddress address; /* 24 */
  BrelText path; /* 72 */
  uint64_t offset; /* 88 */
  uint64_t length; /* 96 */
  uint8_t local_cache; /* 104 */
} BrelStorageGetFileItem; /* 112 bytes */
BREL_ARRAY_OF(BrelStorageGetFileItem, BrelStorageGetFileItemArray)

typedef struct BrelStorageGetFileResolvedItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  uint8_t key[32]; /* 24 */
  uint8_t context[16]; /* 56 */
  BrelText path; /* 72 */
  uint64_t offset; /* 88 */
  uint64_t length; /* 96 */
  uint8_t local_cache; /* 104 */
} BrelStorageGetFileResolvedItem; /* 112 bytes */
BREL_ARRAY_OF(BrelStorageGetFileResolvedItem, BrelStorageGetFileResolvedItemArray)

typedef struct BrelStorageGetMetadataItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  BrelAddress address; /* 24 */
} BrelStorageGetMetadataItem; /* 72 bytes */
BREL_ARRAY_OF(BrelStorageGetMetadataItem, BrelStorageGetMetadataItemArray)

typedef struct BrelStorageGetResolvedItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  BrelAddress address; /* 24 */
  uint8_t streaming; /* 72 */
  uint8_t local_cache; /* 73 */
  BrelBytesMut data_out; /* 80 */
} BrelStorageGetResolvedItem; /* 96 bytes */
BREL_ARRAY_OF(BrelStorageGetResolvedItem, BrelStorageGetResolvedItemArray)

typedef struct BrelStorageMutableCompareAndSwapItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  uint8_t key[32]; /* 24 */
  uint8_t expected[32]; /* 56 */
  uint8_t value[32]; /* 88 */
  BrelStorageKeyType key_type; /* 120 */
} BrelStorageMutableCompareAndSwapItem; /* 128 bytes */
BREL_ARRAY_OF(BrelStorageMutableCompareAndSwapItem, BrelStorageMutableCompareAndSwapItemArray)

typedef struct BrelStorageMutableListItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  BrelStorageKeyType key_type; /* 24 */
} BrelStorageMutableListItem; /* 32 bytes */
BREL_ARRAY_OF(BrelStorageMutableListItem, BrelStorageMutableListItemArray)

typedef struct BrelStorageMutableLoadItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  uint8_t key[32]; /* 24 */
  BrelStorageKeyType key_type; /* 56 */
} BrelStorageMutableLoadItem; /* 64 bytes */
BREL_ARRAY_OF(BrelStorageMutableLoadItem, BrelStorageMutableLoadItemArray)

typedef struct BrelStorageMutableStoreItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  uint8_t key[32]; /* 24 */
  uint8_t value[32]; /* 56 */
  BrelStorageKeyType key_type; /* 88 */
} BrelStorageMutableStoreItem; /* 96 bytes */
BREL_ARRAY_OF(BrelStorageMutableStoreItem, BrelStorageMutableStoreItemArray)

typedef struct BrelStorageObliterateItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  BrelAddress address; /* 24 */
} BrelStorageObliterateItem; /* 72 bytes */
BREL_ARRAY_OF(BrelStorageObliterateItem, BrelStorageObliterateItemArray)

typedef struct BrelStoragePutItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  uint8_t context[16]; /* 24 */
  const uint8_t *data; /* 40 */
  uint64_t data_len; /* 48 */
  uint8_t remote_write; /* 56 */
  uint8_t local_cache; /* 57 */
  uint64_t fixed_size_chunk; /* 64 */
} BrelStoragePutItem; /* 72 bytes */
BREL_ARRAY_OF(BrelStoragePutItem, BrelStoragePutItemArray)

typedef struct BrelStoragePutFileItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  uint8_t context[16]; /* 24 */
  BrelText path; /* 40 */
  uint8_t remote_write; /* 56 */
  uint8_t local_cache; /* 57 */
  uint64_t fixed_size_chunk; /* 64 */
} BrelStoragePutFileItem; /* 72 bytes */
BREL_ARRAY_OF(BrelStoragePutFileItem, BrelStoragePutFileItemArray)

typedef struct BrelStoragePutFileResolvedItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  uint8_t key[32]; /* 24 */
  uint8_t context[16]; /* 56 */
  BrelText path; /* 72 */
  uint8_t remote_write; /* 88 */
  uint8_t local_cache; /* 89 */
  uint64_t fixed_size_chunk; /* 96 */
} BrelStoragePutFileResolvedItem; /* 104 bytes */
BREL_ARRAY_OF(BrelStoragePutFileResolvedItem, BrelStoragePutFileResolvedItemArray)

typedef struct BrelStoragePutResolvedItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  uint8_t key[32]; /* 24 */
  uint8_t context[16]; /* 56 */
  const uint8_t *data; /* 72 */
  uint64_t data_len; /* 80 */
  uint8_t remote_write; /* 88 */
  uint8_t local_cache; /* 89 */
  uint64_t fixed_size_chunk; /* 96 */
} BrelStoragePutResolvedItem; /* 104 bytes */
BREL_ARRAY_OF(BrelStoragePutResolvedItem, BrelStoragePutResolvedItemArray)

typedef struct BrelStorageUploadItem {
  uint64_t id; /* 0 */
  uint8_t partition[16]; /* 8 */
  BrelAddress address; /* 24 */
} BrelStorageUploadItem; /* 72 bytes */
BREL_ARRAY_OF(BrelStorageUploadItem, BrelStorageUploadItemArray)

/* Argument records, named after their family and operation */

typedef struct BrelAuthClearArgs {
  uint8_t _unused; /* 0 */
} BrelAuthClearArgs; /* 1 bytes */
typedef struct BrelAuthListArgs {
  uint8_t with_token; /* 0 */
} BrelAuthListArgs; /* 1 bytes */
typedef struct BrelAuthLocalUserInfoArgs {
  BrelText auth_endpoint; /* 0 */
  BrelTextArray user_ids; /* 16 */
  uint8_t with_identity_token; /* 32 */
  uint8_t with_access_token; /* 33 */
} BrelAuthLocalUserInfoArgs; /* 40 bytes */
typedef struct BrelAuthLoginInteractiveArgs {
  BrelText remote_url; /* 0 */
  uint8_t no_browser; /* 16 */
} BrelAuthLoginInteractiveArgs; /* 24 bytes */
typedef struct BrelAuthLoginWithTokenArgs {
  BrelText remote_url; /* 0 */
  BrelText token; /* 16 */
  BrelText token_type; /* 32 */
  BrelText auth_url; /* 48 */
} BrelAuthLoginWithTokenArgs; /* 64 bytes */
typedef struct BrelAuthLogoutArgs {
  BrelText auth_url; /* 0 */
  BrelText resource; /* 16 */
  BrelText user_id; /* 32 */
} BrelAuthLogoutArgs; /* 48 bytes */
typedef struct BrelAuthUserInfoArgs {
  BrelTextArray user_ids; /* 0 */
} BrelAuthUserInfoArgs; /* 16 bytes */
typedef struct BrelBranchArchiveArgs {
  BrelText branch; /* 0 */
  BrelText layer; /* 16 */
  uint8_t include_layers; /* 32 */
  BrelText link; /* 40 */
  uint8_t include_links; /* 56 */
} BrelBranchArchiveArgs; /* 64 bytes */
typedef struct BrelBranchCreateArgs {
  BrelText branch; /* 0 */
  BrelText category; /* 16 */
  BrelText id; /* 32 */
} BrelBranchCreateArgs; /* 48 bytes */
typedef struct BrelBranchDiffArgs {
  BrelText source; /* 0 */
  BrelText target; /* 16 */
  BrelText path; /* 32 */
  uint8_t auto_resolve; /* 48 */
} BrelBranchDiffArgs; /* 56 bytes */
typedef struct BrelBranchInfoArgs {
  BrelText branch; /* 0 */
  BrelText link; /* 16 */
} BrelBranchInfoArgs; /* 32 bytes */
typedef struct BrelBranchListArgs {
  uint8_t archived; /* 0 */
} BrelBranchListArgs; /* 1 bytes */
typedef struct BrelBranchMergeAbortArgs {
  BrelText link; /* 0 */
  uint8_t ignore_links; /* 16 */
} BrelBranchMergeAbortArgs; /* 24 bytes */
typedef struct BrelBranchMergeIntoArgs {
  BrelText branch; /* 0 */
  uint8_t branch_id[16]; /* 16 */
  BrelText message; /* 32 */
  BrelText link; /* 48 */
  uint8_t ignore_links; /* 64 */
  BrelTextArray inherit_metadata; /* 72 */
} BrelBranchMergeIntoArgs; /* 88 bytes */
typedef struct BrelBranchMergeResolveArgs {
  BrelTextArray paths; /* 0 */
} BrelBranchMergeResolveArgs; /* 16 bytes */
typedef struct BrelBranchMergeResolveMineArgs {
  BrelTextArray paths; /* 0 */
} BrelBranchMergeResolveMineArgs; /* 16 bytes */
typedef struct BrelBranchMergeResolveTheirsArgs {
  BrelTextArray paths; /* 0 */
} BrelBranchMergeResolveTheirsArgs; /* 16 bytes */
typedef struct BrelBranchMergeRestartArgs {
  BrelTextArray paths; /* 0 */
} BrelBranchMergeRestartArgs; /* 16 bytes */
typedef struct BrelBranchMergeStartArgs {
  BrelText branch; /* 0 */
  BrelText message; /* 16 */
  uint8_t no_commit; /* 32 */
  BrelText link; /* 40 */
  uint8_t ignore_links; /* 56 */
  BrelTextArray inherit_metadata; /* 64 */
} BrelBranchMergeStartArgs; /* 80 bytes */
typedef struct BrelBranchMergeUnresolveArgs {
  BrelTextArray paths; /* 0 */
} BrelBranchMergeUnresolveArgs; /* 16 bytes */
typedef struct BrelBranchMetadataClearArgs {
  BrelText branch; /* 0 */
  BrelTextArray keys; /* 16 */
} BrelBranchMetadataClearArgs; /* 32 bytes */
typedef struct BrelBranchMetadataGetArgs {
  BrelText branch; /* 0 */
  BrelText key; /* 16 */
} BrelBranchMetadataGetArgs; /* 32 bytes */
typedef struct BrelBranchMetadataSetArgs {
  BrelText branch; /* 0 */
  BrelTextArray keys; /* 16 */
  BrelTextArray values; /* 32 */
  BrelMetadataTypeArray formats; /* 48 */
} BrelBranchMetadataSetArgs; /* 64 bytes */
typedef struct BrelBranchProtectArgs {
  BrelText branch; /* 0 */
} BrelBranchProtectArgs; /* 16 bytes */
typedef struct BrelBranchPushArgs {
  BrelText branch; /* 0 */
  uint8_t fast_forward_merge; /* 16 */
} BrelBranchPushArgs; /* 24 bytes */
typedef struct BrelBranchResetArgs {
  BrelText revision; /* 0 */
  BrelText branch; /* 16 */
} BrelBranchResetArgs; /* 32 bytes */
typedef struct BrelBranchSwitchArgs {
  BrelText branch; /* 0 */
  BrelText revision; /* 16 */
  uint8_t reset; /* 32 */
  uint8_t bare; /* 33 */
} BrelBranchSwitchArgs; /* 40 bytes */
typedef struct BrelBranchUnprotectArgs {
  BrelText branch; /* 0 */
} BrelBranchUnprotectArgs; /* 16 bytes */
typedef struct BrelFileDependencyAddArgs {
  BrelTextArray paths; /* 0 */
  BrelTextArray dependencies; /* 16 */
  BrelTextArray tags; /* 32 */
  BrelU32Array dep_counts; /* 48 */
  BrelU32Array tag_counts; /* 64 */
  uint8_t force; /* 80 */
} BrelFileDependencyAddArgs; /* 88 bytes */
typedef struct BrelFileDependencyListArgs {
  BrelTextArray paths; /* 0 */
  BrelText revision; /* 16 */
  uint8_t recursive; /* 32 */
  uint8_t reverse; /* 33 */
  BrelTextArray tags; /* 40 */
  uint32_t depth_limit; /* 56 */
} BrelFileDependencyListArgs; /* 64 bytes */
typedef struct BrelFileDependencyRemoveArgs {
  BrelTextArray paths; /* 0 */
  BrelTextArray dependencies; /* 16 */
  BrelTextArray tags; /* 32 */
  BrelU32Array dep_counts; /* 48 */
  BrelU32Array tag_counts; /* 64 */
} BrelFileDependencyRemoveArgs; /* 80 bytes */
typedef struct BrelFileDiffArgs {
  BrelTextArray paths; /* 0 */
  BrelText source_revision; /* 16 */
  BrelText target_revision; /* 32 */
  uint8_t diff3; /* 48 */
  uint32_t context_lines; /* 52 */
  uint8_t ignore_whitespace_eol; /* 56 */
  uint8_t ignore_whitespace_inline; /* 57 */
} BrelFileDiffArgs; /* 64 bytes */
typedef struct BrelFileDirtyArgs {
  BrelTextArray paths; /* 0 */
} BrelFileDirtyArgs; /* 16 bytes */
typedef struct BrelFileDirtyCopyArgs {
  BrelText from_path; /* 0 */
  BrelText to_path; /* 16 */
} BrelFileDirtyCopyArgs; /* 32 bytes */
typedef struct BrelFileDirtyMoveArgs {
  BrelText from_path; /* 0 */
  BrelText to_path; /* 16 */
} BrelFileDirtyMoveArgs; /* 32 bytes */
typedef struct BrelFileDumpArgs {
  BrelText address; /* 0 */
  BrelText path; /* 16 */
} BrelFileDumpArgs; /* 32 bytes */
typedef struct BrelFileHashArgs {
  BrelTextArray paths; /* 0 */
} BrelFileHashArgs; /* 16 bytes */
typedef struct BrelFileHistoryArgs {
  BrelText path; /* 0 */
  BrelText revision; /* 16 */
  BrelText branch; /* 32 */
  uint32_t length; /* 48 */
  uint32_t depth; /* 52 */
} BrelFileHistoryArgs; /* 56 bytes */
typedef struct BrelFileInfoArgs {
  BrelTextArray paths; /* 0 */
  BrelText revision; /* 16 */
  uint8_t local; /* 32 */
  uint8_t filtered; /* 33 */
} BrelFileInfoArgs; /* 40 bytes */
typedef struct BrelFileMetadataClearArgs {
  BrelText path; /* 0 */
} BrelFileMetadataClearArgs; /* 16 bytes */
typedef struct BrelFileMetadataGetArgs {
  BrelText revision; /* 0 */
  BrelText path; /* 16 */
  BrelText key; /* 32 */
} BrelFileMetadataGetArgs; /* 48 bytes */
typedef struct BrelFileMetadataListArgs {
  BrelText path; /* 0 */
  BrelText revision; /* 16 */
} BrelFileMetadataListArgs; /* 32 bytes */
typedef struct BrelFileMetadataSetArgs {
  BrelTextArray paths; /* 0 */
  BrelTextArray keys; /* 16 */
  BrelTextArray values; /* 32 */
  BrelMetadataTypeArray formats; /* 48 */
  BrelU32Array entries; /* 64 */
} BrelFileMetadataSetArgs; /* 80 bytes */
typedef struct BrelFileObliterateArgs {
  BrelText address; /* 0 */
  BrelText path; /* 16 */
} BrelFileObliterateArgs; /* 32 bytes */
typedef struct BrelFileResetArgs {
  BrelTextArray paths; /* 0 */
  BrelText revision; /* 16 */
  uint8_t purge; /* 32 */
} BrelFileResetArgs; /* 40 bytes */
typedef struct BrelFileResetToLastMergedArgs {
  BrelTextArray paths; /* 0 */
  BrelText branch; /* 16 */
  uint8_t purge; /* 32 */
} BrelFileResetToLastMergedArgs; /* 40 bytes */
typedef struct BrelFileStageArgs {
  BrelTextArray paths; /* 0 */
  uint32_t case_change; /* 16 */
  uint8_t scan; /* 20 */
} BrelFileStageArgs; /* 24 bytes */
typedef struct BrelFileStageMergeArgs {
  BrelTextArray paths; /* 0 */
} BrelFileStageMergeArgs; /* 16 bytes */
typedef struct BrelFileStageMoveArgs {
  BrelText from_path; /* 0 */
  BrelText to_path; /* 16 */
} BrelFileStageMoveArgs; /* 32 bytes */
typedef struct BrelFileUnstageArgs {
  BrelTextArray paths; /* 0 */
} BrelFileUnstageArgs; /* 16 bytes */
typedef struct BrelFileWriteArgs {
  BrelText address; /* 0 */
  BrelText path; /* 16 */
  BrelText revision; /* 32 */
  BrelText output; /* 48 */
} BrelFileWriteArgs; /* 64 bytes */
typedef struct BrelLayerAddArgs {
  BrelText target_path; /* 0 */
  BrelText source_repository; /* 16 */
  BrelText source_path; /* 32 */
  BrelText metadata; /* 48 */
} BrelLayerAddArgs; /* 64 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelLayerListArgs { uint8_t _unused; } BrelLayerListArgs;
typedef struct BrelLayerRemoveArgs {
  BrelText target_path; /* 0 */
  BrelText source_repository; /* 16 */
  uint8_t purge; /* 32 */
} BrelLayerRemoveArgs; /* 40 bytes */
typedef struct BrelLinkAddArgs {
  BrelText link; /* 0 */
  BrelText link_path; /* 16 */
  BrelText source_path; /* 32 */
  BrelText pin; /* 48 */
  uint8_t disable_branching; /* 64 */
} BrelLinkAddArgs; /* 72 bytes */
typedef struct BrelLinkInfoArgs {
  BrelText link_path; /* 0 */
} BrelLinkInfoArgs; /* 16 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelLinkListArgs { uint8_t _unused; } BrelLinkListArgs;
typedef struct BrelLinkRemoveArgs {
  BrelText link_path; /* 0 */
} BrelLinkRemoveArgs; /* 16 bytes */
typedef struct BrelLinkUpdateArgs {
  BrelText link_path; /* 0 */
  BrelText pin; /* 16 */
} BrelLinkUpdateArgs; /* 32 bytes */
typedef struct BrelLockFileAcquireArgs {
  BrelTextArray paths; /* 0 */
  BrelText branch; /* 16 */
} BrelLockFileAcquireArgs; /* 32 bytes */
typedef struct BrelLockFileQueryArgs {
  BrelText branch; /* 0 */
  BrelText owner; /* 16 */
  BrelText path; /* 32 */
} BrelLockFileQueryArgs; /* 48 bytes */
typedef struct BrelLockFileReleaseArgs {
  BrelTextArray paths; /* 0 */
  BrelText branch; /* 16 */
  BrelText owner; /* 32 */
  BrelText owner_id; /* 48 */
} BrelLockFileReleaseArgs; /* 64 bytes */
typedef struct BrelLockFileStatusArgs {
  BrelTextArray paths; /* 0 */
  BrelText branch; /* 16 */
} BrelLockFileStatusArgs; /* 32 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelNotificationSubscribeArgs { uint8_t _unused; } BrelNotificationSubscribeArgs;
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelNotificationUnsubscribeArgs { uint8_t _unused; } BrelNotificationUnsubscribeArgs;
typedef struct BrelRepositoryCloneArgs {
  BrelText repository_url; /* 0 */
  BrelText revision; /* 16 */
  BrelText view; /* 32 */
  uint8_t bare; /* 48 */
  uint8_t direct_file_write; /* 49 */
  BrelVfsType vfs; /* 52 */
  BrelText layer; /* 56 */
  BrelText layer_metadata; /* 72 */
  BrelText prefetch; /* 88 */
  BrelUseSharedStore use_shared_store; /* 104 */
  BrelText shared_store_path; /* 112 */
  uint8_t no_tracking; /* 128 */
  BrelTextArray root_files; /* 136 */
  BrelTextArray dependency_tags; /* 152 */
  uint8_t dependency_recursive; /* 168 */
  uint32_t dependency_depth_limit; /* 172 */
} BrelRepositoryCloneArgs; /* 176 bytes */
typedef struct BrelRepositoryConfigGetArgs {
  BrelText key; /* 0 */
} BrelRepositoryConfigGetArgs; /* 16 bytes */
typedef struct BrelRepositoryCreateArgs {
  BrelText repository_url; /* 0 */
  BrelText description; /* 16 */
  BrelText id; /* 32 */
  BrelVfsType vfs; /* 48 */
  BrelUseSharedStore use_shared_store; /* 52 */
  BrelText shared_store_path; /* 56 */
} BrelRepositoryCreateArgs; /* 72 bytes */
typedef struct BrelRepositoryDumpArgs {
  BrelText revision; /* 0 */
  BrelText path; /* 16 */
  uint64_t max_depth; /* 32 */
} BrelRepositoryDumpArgs; /* 40 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelRepositoryFlushArgs { uint8_t _unused; } BrelRepositoryFlushArgs;
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelRepositoryGcArgs { uint8_t _unused; } BrelRepositoryGcArgs;
typedef struct BrelRepositoryInfoArgs {
  BrelText repository_url; /* 0 */
} BrelRepositoryInfoArgs; /* 16 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelRepositoryInstanceListArgs { uint8_t _unused; } BrelRepositoryInstanceListArgs;
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelRepositoryInstancePruneArgs { uint8_t _unused; } BrelRepositoryInstancePruneArgs;
typedef struct BrelRepositoryListArgs {
  BrelText url; /* 0 */
} BrelRepositoryListArgs; /* 16 bytes */
typedef struct BrelRepositoryMetadataClearArgs {
  BrelTextArray keys; /* 0 */
} BrelRepositoryMetadataClearArgs; /* 16 bytes */
typedef struct BrelRepositoryMetadataGetArgs {
  BrelText key; /* 0 */
} BrelRepositoryMetadataGetArgs; /* 16 bytes */
typedef struct BrelRepositoryMetadataSetArgs {
  BrelTextArray keys; /* 0 */
  BrelTextArray values; /* 16 */
  BrelMetadataTypeArray formats; /* 32 */
} BrelRepositoryMetadataSetArgs; /* 48 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelRepositoryReleaseArgs { uint8_t _unused; } BrelRepositoryReleaseArgs;
typedef struct BrelRepositoryStatusArgs {
  uint8_t staged; /* 0 */
  uint8_t scan; /* 1 */
  uint8_t check_dirty; /* 2 */
  uint8_t reset; /* 3 */
  uint8_t sync_point; /* 4 */
  uint8_t revision_only; /* 5 */
  uint8_t count; /* 6 */
  BrelTextArray paths; /* 8 */
} BrelRepositoryStatusArgs; /* 24 bytes */
typedef struct BrelRepositoryStoreImmutableQueryArgs {
  BrelText address; /* 0 */
  uint8_t recurse; /* 16 */
} BrelRepositoryStoreImmutableQueryArgs; /* 24 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelRepositoryUpdatePathArgs { uint8_t _unused; } BrelRepositoryUpdatePathArgs;
typedef struct BrelRepositoryVerifyStateArgs {
  BrelText path; /* 0 */
  uint8_t heal; /* 16 */
} BrelRepositoryVerifyStateArgs; /* 24 bytes */
typedef struct BrelRevisionAmendArgs {
  BrelText message; /* 0 */
} BrelRevisionAmendArgs; /* 16 bytes */
typedef struct BrelRevisionCommitArgs {
  BrelText message; /* 0 */
  BrelText link; /* 16 */
  BrelTextArray link_paths; /* 32 */
  BrelTextArray link_messages; /* 48 */
  BrelText layer; /* 64 */
  BrelTextArray layer_paths; /* 80 */
  BrelTextArray layer_messages; /* 96 */
} BrelRevisionCommitArgs; /* 112 bytes */
typedef struct BrelRevisionDiffArgs {
  BrelText revision_source; /* 0 */
  BrelText revision_target; /* 16 */
  BrelTextArray paths; /* 32 */
} BrelRevisionDiffArgs; /* 48 bytes */
typedef struct BrelRevisionFindArgs {
  BrelText key; /* 0 */
  BrelText value; /* 16 */
  uint64_t number; /* 32 */
} BrelRevisionFindArgs; /* 40 bytes */
typedef struct BrelRevisionHistoryArgs {
  BrelText revision; /* 0 */
  BrelText branch; /* 16 */
  uint64_t date; /* 32 */
  uint32_t length; /* 40 */
  uint8_t only_branch; /* 44 */
} BrelRevisionHistoryArgs; /* 48 bytes */
typedef struct BrelRevisionInfoArgs {
  BrelText revision; /* 0 */
  uint8_t delta; /* 16 */
  uint8_t metadata; /* 17 */
} BrelRevisionInfoArgs; /* 24 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelRevisionMetadataClearArgs { uint8_t _unused; } BrelRevisionMetadataClearArgs;
typedef struct BrelRevisionMetadataGetArgs {
  BrelText key; /* 0 */
  BrelText revision; /* 16 */
} BrelRevisionMetadataGetArgs; /* 32 bytes */
typedef struct BrelRevisionMetadataListArgs {
  BrelText revision; /* 0 */
} BrelRevisionMetadataListArgs; /* 16 bytes */
typedef struct BrelRevisionMetadataSetArgs {
  BrelTextArray keys; /* 0 */
  BrelTextArray values; /* 16 */
  BrelMetadataTypeArray formats; /* 32 */
} BrelRevisionMetadataSetArgs; /* 48 bytes */
typedef struct BrelRevisionRestoreArgs {
  BrelText message; /* 0 */
} BrelRevisionRestoreArgs; /* 16 bytes */
typedef struct BrelRevisionRevertArgs {
  BrelText revision; /* 0 */
  BrelText message; /* 16 */
  uint8_t no_commit; /* 32 */
} BrelRevisionRevertArgs; /* 40 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelRevisionRevertAbortArgs { uint8_t _unused; } BrelRevisionRevertAbortArgs;
typedef struct BrelRevisionRevertResolveArgs {
  BrelTextArray paths; /* 0 */
} BrelRevisionRevertResolveArgs; /* 16 bytes */
typedef struct BrelRevisionRevertResolveMineArgs {
  BrelTextArray paths; /* 0 */
} BrelRevisionRevertResolveMineArgs; /* 16 bytes */
typedef struct BrelRevisionRevertResolveTheirsArgs {
  BrelTextArray paths; /* 0 */
} BrelRevisionRevertResolveTheirsArgs; /* 16 bytes */
typedef struct BrelRevisionRevertRestartArgs {
  BrelTextArray paths; /* 0 */
} BrelRevisionRevertRestartArgs; /* 16 bytes */
typedef struct BrelRevisionRevertUnresolveArgs {
  BrelTextArray paths; /* 0 */
} BrelRevisionRevertUnresolveArgs; /* 16 bytes */
typedef struct BrelRevisionSyncArgs {
  BrelText revision; /* 0 */
  uint8_t forward_changes; /* 16 */
  uint8_t reset; /* 17 */
  BrelTextArray root_files; /* 24 */
  BrelTextArray dependency_tags; /* 40 */
  uint8_t dependency_recursive; /* 56 */
  uint32_t dependency_depth_limit; /* 60 */
} BrelRevisionSyncArgs; /* 64 bytes */
typedef struct BrelRevisionTreeAddArgs {
  uint64_t batch_id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  BrelRevisionTreeAddEntryArray entries; /* 16 */
} BrelRevisionTreeAddArgs; /* 32 bytes */
typedef struct BrelRevisionTreeCloseArgs {
  uint64_t id; /* 0 */
  BrelRevisionTree handle; /* 8 */
} BrelRevisionTreeCloseArgs; /* 16 bytes */
typedef struct BrelRevisionTreeCommitArgs {
  uint64_t id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  BrelRevisionTreeCommitOptions options; /* 16 */
} BrelRevisionTreeCommitArgs; /* 24 bytes */
typedef struct BrelRevisionTreeDeleteArgs {
  uint64_t batch_id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  BrelRevisionTreeDeleteEntryArray entries; /* 16 */
} BrelRevisionTreeDeleteArgs; /* 32 bytes */
typedef struct BrelRevisionTreeInfoArgs {
  uint64_t id; /* 0 */
  BrelRevisionTree handle; /* 8 */
} BrelRevisionTreeInfoArgs; /* 16 bytes */
typedef struct BrelRevisionTreeListChildrenArgs {
  uint64_t id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  uint32_t parent_node_id; /* 16 */
} BrelRevisionTreeListChildrenArgs; /* 24 bytes */
typedef struct BrelRevisionTreeLoadArgs {
  BrelStore store; /* 0 */
  uint8_t repository[16]; /* 8 */
  uint8_t revision_hash[32]; /* 24 */
} BrelRevisionTreeLoadArgs; /* 56 bytes */
typedef struct BrelRevisionTreeMetadataClearArgs {
  uint64_t batch_id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  BrelRevisionTreeMetadataClearEntryArray entries; /* 16 */
} BrelRevisionTreeMetadataClearArgs; /* 32 bytes */
typedef struct BrelRevisionTreeMetadataGetArgs {
  uint64_t batch_id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  uint8_t include_revision; /* 16 */
  BrelRevisionTreeMetadataGetEntryArray entries; /* 24 */
} BrelRevisionTreeMetadataGetArgs; /* 40 bytes */
typedef struct BrelRevisionTreeMetadataSetArgs {
  uint64_t batch_id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  BrelRevisionTreeMetadataSetEntryArray entries; /* 16 */
} BrelRevisionTreeMetadataSetArgs; /* 32 bytes */
typedef struct BrelRevisionTreeModifyArgs {
  uint64_t batch_id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  BrelRevisionTreeModifyEntryArray entries; /* 16 */
} BrelRevisionTreeModifyArgs; /* 32 bytes */
typedef struct BrelRevisionTreeMoveArgs {
  uint64_t batch_id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  BrelRevisionTreeMoveEntryArray entries; /* 16 */
} BrelRevisionTreeMoveArgs; /* 32 bytes */
typedef struct BrelRevisionTreeNodeInfoArgs {
  uint64_t id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  uint32_t node_id; /* 16 */
} BrelRevisionTreeNodeInfoArgs; /* 24 bytes */
typedef struct BrelRevisionTreeNodePathArgs {
  uint64_t id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  uint32_t node_id; /* 16 */
} BrelRevisionTreeNodePathArgs; /* 24 bytes */
typedef struct BrelRevisionTreeResolvePathArgs {
  uint64_t id; /* 0 */
  BrelRevisionTree handle; /* 8 */
  BrelText path; /* 16 */
} BrelRevisionTreeResolvePathArgs; /* 32 bytes */
typedef struct BrelServiceSetExecutableArgs {
  BrelText executable; /* 0 */
} BrelServiceSetExecutableArgs; /* 16 bytes */
typedef struct BrelServiceSetUseAutomaticallyArgs {
  uint8_t enabled; /* 0 */
} BrelServiceSetUseAutomaticallyArgs; /* 1 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelServiceStartArgs { uint8_t _unused; } BrelServiceStartArgs;
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelServiceStopArgs { uint8_t _unused; } BrelServiceStopArgs;
typedef struct BrelSharedStoreCreateArgs {
  BrelText remote_url; /* 0 */
  BrelText path; /* 16 */
  uint8_t make_default; /* 32 */
} BrelSharedStoreCreateArgs; /* 40 bytes */
/* No inputs: never read by the library; the pointer may be null. */
typedef struct BrelSharedStoreInfoArgs { uint8_t _unused; } BrelSharedStoreInfoArgs;
typedef struct BrelSharedStoreSetUseAutomaticallyArgs {
  uint8_t enabled; /* 0 */
} BrelSharedStoreSetUseAutomaticallyArgs; /* 1 bytes */
typedef struct BrelStorageCloseArgs {
  BrelStore handle; /* 0 */
} BrelStorageCloseArgs; /* 8 bytes */
typedef struct BrelStorageCopyArgs {
  BrelStore handle; /* 0 */
  BrelStorageCopyItemArray items; /* 8 */
} BrelStorageCopyArgs; /* 24 bytes */
typedef struct BrelStorageFlushArgs {
  BrelStore handle; /* 0 */
} BrelStorageFlushArgs; /* 8 bytes */
typedef struct BrelStorageGetArgs {
  BrelStore handle; /* 0 */
  BrelStorageGetItemArray items; /* 8 */
} BrelStorageGetArgs; /* 24 bytes */
typedef struct BrelStorageGetFileArgs {
  BrelStore handle; /* 0 */
  BrelStorageGetFileItemArray items; /* 8 */
} BrelStorageGetFileArgs; /* 24 bytes */
typedef struct BrelStorageGetFileResolvedArgs {
  BrelStore handle; /* 0 */
  BrelStorageGetFileResolvedItemArray items; /* 8 */
} BrelStorageGetFileResolvedArgs; /* 24 bytes */
typedef struct BrelStorageGetMetadataArgs {
  BrelStore handle; /* 0 */
  BrelStorageGetMetadataItemArray items; /* 8 */
} BrelStorageGetMetadataArgs; /* 24 bytes */
typedef struct BrelStorageGetResolvedArgs {
  BrelStore handle; /* 0 */
  BrelStorageGetResolvedItemArray items; /* 8 */
} BrelStorageGetResolvedArgs; /* 24 bytes */
typedef struct BrelStorageMutableCompareAndSwapArgs {
  BrelStore handle; /* 0 */
  BrelStorageMutableCompareAndSwapItemArray items; /* 8 */
} BrelStorageMutableCompareAndSwapArgs; /* 24 bytes */
typedef struct BrelStorageMutableListArgs {
  BrelStore handle; /* 0 */
  BrelStorageMutableListItemArray items; /* 8 */
} BrelStorageMutableListArgs; /* 24 bytes */
typedef struct BrelStorageMutableLoadArgs {
  BrelStore handle; /* 0 */
  BrelStorageMutableLoadItemArray items; /* 8 */
} BrelStorageMutableLoadArgs; /* 24 bytes */
typedef struct BrelStorageMutableStoreArgs {
  BrelStore handle; /* 0 */
  BrelStorageMutableStoreItemArray items; /* 8 */
} BrelStorageMutableStoreArgs; /* 24 bytes */
typedef struct BrelStorageObliterateArgs {
  BrelStore handle; /* 0 */
  BrelStorageObliterateItemArray items; /* 8 */
} BrelStorageObliterateArgs; /* 24 bytes */
typedef struct BrelStorageOpenArgs {
  BrelText repository_path; /* 0 */
  uint8_t in_memory; /* 16 */
  BrelStorageRemoteConfig remote_config; /* 24 */
  uint8_t has_remote_config; /* 40 */
  uint8_t skip_verify; /* 41 */
  uint64_t cache_target_bytes; /* 48 */
  uint64_t cache_target_fragments; /* 56 */
} BrelStorageOpenArgs; /* 64 bytes */
typedef struct BrelStoragePutArgs {
  BrelStore handle; /* 0 */
  BrelStoragePutItemArray items; /* 8 */
} BrelStoragePutArgs; /* 24 bytes */
typedef struct BrelStoragePutFileArgs {
  BrelStore handle; /* 0 */
  BrelStoragePutFileItemArray items; /* 8 */
} BrelStoragePutFileArgs; /* 24 bytes */
typedef struct BrelStoragePutFileResolvedArgs {
  BrelStore handle; /* 0 */
  BrelStoragePutFileResolvedItemArray items; /* 8 */
} BrelStoragePutFileResolvedArgs; /* 24 bytes */
typedef struct BrelStoragePutResolvedArgs {
  BrelStore handle; /* 0 */
  BrelStoragePutResolvedItemArray items; /* 8 */
} BrelStoragePutResolvedArgs; /* 24 bytes */
typedef struct BrelStorageUploadArgs {
  BrelStore handle; /* 0 */
  BrelStorageUploadItemArray items; /* 8 */
} BrelStorageUploadArgs; /* 24 bytes */


/* The kind of an event (its first field); a null pointer gives UINT32_MAX, which is no kind. */
BREL_API uint32_t brel_event_type(const BrelEvent *event);

/* ---- Blocking operations ----
 * Each takes the globals record, its argument record (never read when the record has no
 * fields, so it may then be null) and the callback record, blocks until the operation has
 * completed and returns its status: 0 on success, 193 after brel_shutdown, 3 when the
 * inputs are rejected, else the error code of the failure. */
BREL_API int32_t brel_auth_clear(const BrelGlobals *globals, const BrelAuthClearArgs *args, BrelCallback callback);
BREL_API int32_t brel_auth_list(const BrelGlobals *globals, const BrelAuthListArgs *args, BrelCallback callback);
BREL_API int32_t brel_auth_local_user_info(const BrelGlobals *globals, const BrelAuthLocalUserInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_auth_login_interactive(const BrelGlobals *globals, const BrelAuthLoginInteractiveArgs *args, BrelCallback callback);
BREL_API int32_t brel_auth_login_with_token(const BrelGlobals *globals, const BrelAuthLoginWithTokenArgs *args, BrelCallback callback);
BREL_API int32_t brel_auth_logout(const BrelGlobals *globals, const BrelAuthLogoutArgs *args, BrelCallback callback);
BREL_API int32_t brel_auth_user_info(const BrelGlobals *globals, const BrelAuthUserInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_archive(const BrelGlobals *globals, const BrelBranchArchiveArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_create(const BrelGlobals *globals, const BrelBranchCreateArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_diff(const BrelGlobals *globals, const BrelBranchDiffArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_info(const BrelGlobals *globals, const BrelBranchInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_list(const BrelGlobals *globals, const BrelBranchListArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_merge_abort(const BrelGlobals *globals, const BrelBranchMergeAbortArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_merge_into(const BrelGlobals *globals, const BrelBranchMergeIntoArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_merge_resolve(const BrelGlobals *globals, const BrelBranchMergeResolveArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_merge_resolve_mine(const BrelGlobals *globals, const BrelBranchMergeResolveMineArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_merge_resolve_theirs(const BrelGlobals *globals, const BrelBranchMergeResolveTheirsArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_merge_restart(const BrelGlobals *globals, const BrelBranchMergeRestartArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_merge_start(const BrelGlobals *globals, const BrelBranchMergeStartArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_merge_unresolve(const BrelGlobals *globals, const BrelBranchMergeUnresolveArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_metadata_clear(const BrelGlobals *globals, const BrelBranchMetadataClearArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_metadata_get(const BrelGlobals *globals, const BrelBranchMetadataGetArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_metadata_set(const BrelGlobals *globals, const BrelBranchMetadataSetArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_protect(const BrelGlobals *globals, const BrelBranchProtectArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_push(const BrelGlobals *globals, const BrelBranchPushArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_reset(const BrelGlobals *globals, const BrelBranchResetArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_switch(const BrelGlobals *globals, const BrelBranchSwitchArgs *args, BrelCallback callback);
BREL_API int32_t brel_branch_unprotect(const BrelGlobals *globals, const BrelBranchUnprotectArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_dependency_add(const BrelGlobals *globals, const BrelFileDependencyAddArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_dependency_list(const BrelGlobals *globals, const BrelFileDependencyListArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_dependency_remove(const BrelGlobals *globals, const BrelFileDependencyRemoveArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_diff(const BrelGlobals *globals, const BrelFileDiffArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_dirty(const BrelGlobals *globals, const BrelFileDirtyArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_dirty_copy(const BrelGlobals *globals, const BrelFileDirtyCopyArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_dirty_move(const BrelGlobals *globals, const BrelFileDirtyMoveArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_dump(const BrelGlobals *globals, const BrelFileDumpArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_hash(const BrelGlobals *globals, const BrelFileHashArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_history(const BrelGlobals *globals, const BrelFileHistoryArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_info(const BrelGlobals *globals, const BrelFileInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_metadata_clear(const BrelGlobals *globals, const BrelFileMetadataClearArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_metadata_get(const BrelGlobals *globals, const BrelFileMetadataGetArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_metadata_list(const BrelGlobals *globals, const BrelFileMetadataListArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_metadata_set(const BrelGlobals *globals, const BrelFileMetadataSetArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_obliterate(const BrelGlobals *globals, const BrelFileObliterateArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_reset(const BrelGlobals *globals, const BrelFileResetArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_reset_to_last_merged(const BrelGlobals *globals, const BrelFileResetToLastMergedArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_stage(const BrelGlobals *globals, const BrelFileStageArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_stage_merge(const BrelGlobals *globals, const BrelFileStageMergeArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_stage_move(const BrelGlobals *globals, const BrelFileStageMoveArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_unstage(const BrelGlobals *globals, const BrelFileUnstageArgs *args, BrelCallback callback);
BREL_API int32_t brel_file_write(const BrelGlobals *globals, const BrelFileWriteArgs *args, BrelCallback callback);
BREL_API int32_t brel_layer_add(const BrelGlobals *globals, const BrelLayerAddArgs *args, BrelCallback callback);
BREL_API int32_t brel_layer_list(const BrelGlobals *globals, const BrelLayerListArgs *args, BrelCallback callback);
BREL_API int32_t brel_layer_remove(const BrelGlobals *globals, const BrelLayerRemoveArgs *args, BrelCallback callback);
BREL_API int32_t brel_link_add(const BrelGlobals *globals, const BrelLinkAddArgs *args, BrelCallback callback);
BREL_API int32_t brel_link_info(const BrelGlobals *globals, const BrelLinkInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_link_list(const BrelGlobals *globals, const BrelLinkListArgs *args, BrelCallback callback);
BREL_API int32_t brel_link_remove(const BrelGlobals *globals, const BrelLinkRemoveArgs *args, BrelCallback callback);
BREL_API int32_t brel_link_update(const BrelGlobals *globals, const BrelLinkUpdateArgs *args, BrelCallback callback);
BREL_API int32_t brel_lock_file_acquire(const BrelGlobals *globals, const BrelLockFileAcquireArgs *args, BrelCallback callback);
BREL_API int32_t brel_lock_file_query(const BrelGlobals *globals, const BrelLockFileQueryArgs *args, BrelCallback callback);
BREL_API int32_t brel_lock_file_release(const BrelGlobals *globals, const BrelLockFileReleaseArgs *args, BrelCallback callback);
BREL_API int32_t brel_lock_file_status(const BrelGlobals *globals, const BrelLockFileStatusArgs *args, BrelCallback callback);
BREL_API int32_t brel_notification_subscribe(const BrelGlobals *globals, const BrelNotificationSubscribeArgs *args, BrelCallback callback);
BREL_API int32_t brel_notification_unsubscribe(const BrelGlobals *globals, const BrelNotificationUnsubscribeArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_clone(const BrelGlobals *globals, const BrelRepositoryCloneArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_config_get(const BrelGlobals *globals, const BrelRepositoryConfigGetArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_create(const BrelGlobals *globals, const BrelRepositoryCreateArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_dump(const BrelGlobals *globals, const BrelRepositoryDumpArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_flush(const BrelGlobals *globals, const BrelRepositoryFlushArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_gc(const BrelGlobals *globals, const BrelRepositoryGcArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_info(const BrelGlobals *globals, const BrelRepositoryInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_instance_list(const BrelGlobals *globals, const BrelRepositoryInstanceListArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_instance_prune(const BrelGlobals *globals, const BrelRepositoryInstancePruneArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_list(const BrelGlobals *globals, const BrelRepositoryListArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_metadata_clear(const BrelGlobals *globals, const BrelRepositoryMetadataClearArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_metadata_get(const BrelGlobals *globals, const BrelRepositoryMetadataGetArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_metadata_set(const BrelGlobals *globals, const BrelRepositoryMetadataSetArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_release(const BrelGlobals *globals, const BrelRepositoryReleaseArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_status(const BrelGlobals *globals, const BrelRepositoryStatusArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_store_immutable_query(const BrelGlobals *globals, const BrelRepositoryStoreImmutableQueryArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_update_path(const BrelGlobals *globals, const BrelRepositoryUpdatePathArgs *args, BrelCallback callback);
BREL_API int32_t brel_repository_verify_state(const BrelGlobals *globals, const BrelRepositoryVerifyStateArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_amend(const BrelGlobals *globals, const BrelRevisionAmendArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_commit(const BrelGlobals *globals, const BrelRevisionCommitArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_diff(const BrelGlobals *globals, const BrelRevisionDiffArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_find(const BrelGlobals *globals, const BrelRevisionFindArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_history(const BrelGlobals *globals, const BrelRevisionHistoryArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_info(const BrelGlobals *globals, const BrelRevisionInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_metadata_clear(const BrelGlobals *globals, const BrelRevisionMetadataClearArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_metadata_get(const BrelGlobals *globals, const BrelRevisionMetadataGetArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_metadata_list(const BrelGlobals *globals, const BrelRevisionMetadataListArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_metadata_set(const BrelGlobals *globals, const BrelRevisionMetadataSetArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_restore(const BrelGlobals *globals, const BrelRevisionRestoreArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_revert_abort(const BrelGlobals *globals, const BrelRevisionRevertAbortArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_revert(const BrelGlobals *globals, const BrelRevisionRevertArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_revert_resolve(const BrelGlobals *globals, const BrelRevisionRevertResolveArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_revert_resolve_mine(const BrelGlobals *globals, const BrelRevisionRevertResolveMineArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_revert_resolve_theirs(const BrelGlobals *globals, const BrelRevisionRevertResolveTheirsArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_revert_restart(const BrelGlobals *globals, const BrelRevisionRevertRestartArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_revert_unresolve(const BrelGlobals *globals, const BrelRevisionRevertUnresolveArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_sync(const BrelGlobals *globals, const BrelRevisionSyncArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_add(const BrelGlobals *globals, const BrelRevisionTreeAddArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_close(const BrelGlobals *globals, const BrelRevisionTreeCloseArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_commit(const BrelGlobals *globals, const BrelRevisionTreeCommitArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_delete(const BrelGlobals *globals, const BrelRevisionTreeDeleteArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_info(const BrelGlobals *globals, const BrelRevisionTreeInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_list_children(const BrelGlobals *globals, const BrelRevisionTreeListChildrenArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_load(const BrelGlobals *globals, const BrelRevisionTreeLoadArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_metadata_clear(const BrelGlobals *globals, const BrelRevisionTreeMetadataClearArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_metadata_get(const BrelGlobals *globals, const BrelRevisionTreeMetadataGetArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_metadata_set(const BrelGlobals *globals, const BrelRevisionTreeMetadataSetArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_modify(const BrelGlobals *globals, const BrelRevisionTreeModifyArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_move(const BrelGlobals *globals, const BrelRevisionTreeMoveArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_node_info(const BrelGlobals *globals, const BrelRevisionTreeNodeInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_node_path(const BrelGlobals *globals, const BrelRevisionTreeNodePathArgs *args, BrelCallback callback);
BREL_API int32_t brel_revision_tree_resolve_path(const BrelGlobals *globals, const BrelRevisionTreeResolvePathArgs *args, BrelCallback callback);
BREL_API int32_t brel_service_set_executable(const BrelGlobals *globals, const BrelServiceSetExecutableArgs *args, BrelCallback callback);
BREL_API int32_t brel_service_set_use_automatically(const BrelGlobals *globals, const BrelServiceSetUseAutomaticallyArgs *args, BrelCallback callback);
BREL_API int32_t brel_service_start(const BrelGlobals *globals, const BrelServiceStartArgs *args, BrelCallback callback);
BREL_API int32_t brel_service_stop(const BrelGlobals *globals, const BrelServiceStopArgs *args, BrelCallback callback);
BREL_API int32_t brel_shared_store_create(const BrelGlobals *globals, const BrelSharedStoreCreateArgs *args, BrelCallback callback);
BREL_API int32_t brel_shared_store_info(const BrelGlobals *globals, const BrelSharedStoreInfoArgs *args, BrelCallback callback);
BREL_API int32_t brel_shared_store_set_use_automatically(const BrelGlobals *globals, const BrelSharedStoreSetUseAutomaticallyArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_close(const BrelGlobals *globals, const BrelStorageCloseArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_copy(const BrelGlobals *globals, const BrelStorageCopyArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_flush(const BrelGlobals *globals, const BrelStorageFlushArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_get(const BrelGlobals *globals, const BrelStorageGetArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_get_file(const BrelGlobals *globals, const BrelStorageGetFileArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_get_file_resolved(const BrelGlobals *globals, const BrelStorageGetFileResolvedArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_get_metadata(const BrelGlobals *globals, const BrelStorageGetMetadataArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_get_resolved(const BrelGlobals *globals, const BrelStorageGetResolvedArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_mutable_compare_and_swap(const BrelGlobals *globals, const BrelStorageMutableCompareAndSwapArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_mutable_list(const BrelGlobals *globals, const BrelStorageMutableListArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_mutable_load(const BrelGlobals *globals, const BrelStorageMutableLoadArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_mutable_store(const BrelGlobals *globals, const BrelStorageMutableStoreArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_obliterate(const BrelGlobals *globals, const BrelStorageObliterateArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_open(const BrelGlobals *globals, const BrelStorageOpenArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_put(const BrelGlobals *globals, const BrelStoragePutArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_put_file(const BrelGlobals *globals, const BrelStoragePutFileArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_put_file_resolved(const BrelGlobals *globals, const BrelStoragePutFileResolvedArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_put_resolved(const BrelGlobals *globals, const BrelStoragePutResolvedArgs *args, BrelCallback callback);
BREL_API int32_t brel_storage_upload(const BrelGlobals *globals, const BrelStorageUploadArgs *args, BrelCallback callback);

/* ---- Asynchronous operations ----
 * The `_async` twin of each blocking operation takes the same three arguments, checks and
 * copies them, starts the operation and returns at once. Everything the operation
 * reports, its status included, arrives as events through the callback (the complete
 * event carries the status, the end event comes last). After brel_shutdown the complete
 * event (status 193) and the end event are delivered before the function returns. The
 * globals record, the argument record and everything they point to may be freed as soon
 * as the function has returned, except the buffers that storage items point to (the
 * content of a put, the receiving buffer of a get), which must stay valid until the end
 * event. */
BREL_API void brel_auth_clear_async(const BrelGlobals *globals, const BrelAuthClearArgs *args, BrelCallback callback);
BREL_API void brel_auth_list_async(const BrelGlobals *globals, const BrelAuthListArgs *args, BrelCallback callback);
BREL_API void brel_auth_local_user_info_async(const BrelGlobals *globals, const BrelAuthLocalUserInfoArgs *args, BrelCallback callback);
BREL_API void brel_auth_login_interactive_async(const BrelGlobals *globals, const BrelAuthLoginInteractiveArgs *args, BrelCallback callback);
BREL_API void brel_auth_login_with_token_async(const BrelGlobals *globals, const BrelAuthLoginWithTokenArgs *args, BrelCallback callback);
BREL_API void brel_auth_logout_async(const BrelGlobals *globals, const BrelAuthLogoutArgs *args, BrelCallback callback);
BREL_API void brel_auth_user_info_async(const BrelGlobals *globals, const BrelAuthUserInfoArgs *args, BrelCallback callback);
BREL_API void brel_branch_archive_async(const BrelGlobals *globals, const BrelBranchArchiveArgs *args, BrelCallback callback);
BREL_API void brel_branch_create_async(const BrelGlobals *globals, const BrelBranchCreateArgs *args, BrelCallback callback);
BREL_API void brel_branch_diff_async(const BrelGlobals *globals, const BrelBranchDiffArgs *args, BrelCallback callback);
BREL_API void brel_branch_info_async(const BrelGlobals *globals, const BrelBranchInfoArgs *args, BrelCallback callback);
BREL_API void brel_branch_list_async(const BrelGlobals *globals, const BrelBranchListArgs *args, BrelCallback callback);
BREL_API void brel_branch_merge_abort_async(const BrelGlobals *globals, const BrelBranchMergeAbortArgs *args, BrelCallback callback);
BREL_API void brel_branch_merge_into_async(const BrelGlobals *globals, const BrelBranchMergeIntoArgs *args, BrelCallback callback);
BREL_API void brel_branch_merge_resolve_async(const BrelGlobals *globals, const BrelBranchMergeResolveArgs *args, BrelCallback callback);
BREL_API void brel_branch_merge_resolve_mine_async(const BrelGlobals *globals, const BrelBranchMergeResolveMineArgs *args, BrelCallback callback);
BREL_API void brel_branch_merge_resolve_theirs_async(const BrelGlobals *globals, const BrelBranchMergeResolveTheirsArgs *args, BrelCallback callback);
BREL_API void brel_branch_merge_restart_async(const BrelGlobals *globals, const BrelBranchMergeRestartArgs *args, BrelCallback callback);
BREL_API void brel_branch_merge_start_async(const BrelGlobals *globals, const BrelBranchMergeStartArgs *args, BrelCallback callback);
BREL_API void brel_branch_merge_unresolve_async(const BrelGlobals *globals, const BrelBranchMergeUnresolveArgs *args, BrelCallback callback);
BREL_API void brel_branch_metadata_clear_async(const BrelGlobals *globals, const BrelBranchMetadataClearArgs *args, BrelCallback callback);
BREL_API void brel_branch_metadata_get_async(const BrelGlobals *globals, const BrelBranchMetadataGetArgs *args, BrelCallback callback);
BREL_API void brel_branch_metadata_set_async(const BrelGlobals *globals, const BrelBranchMetadataSetArgs *args, BrelCallback callback);
BREL_API void brel_branch_protect_async(const BrelGlobals *globals, const BrelBranchProtectArgs *args, BrelCallback callback);
BREL_API void brel_branch_push_async(const BrelGlobals *globals, const BrelBranchPushArgs *args, BrelCallback callback);
BREL_API void brel_branch_reset_async(const BrelGlobals *globals, const BrelBranchResetArgs *args, BrelCallback callback);
BREL_API void brel_branch_switch_async(const BrelGlobals *globals, const BrelBranchSwitchArgs *args, BrelCallback callback);
BREL_API void brel_branch_unprotect_async(const BrelGlobals *globals, const BrelBranchUnprotectArgs *args, BrelCallback callback);
BREL_API void brel_file_dependency_add_async(const BrelGlobals *globals, const BrelFileDependencyAddArgs *args, BrelCallback callback);
BREL_API void brel_file_dependency_list_async(const BrelGlobals *globals, const BrelFileDependencyListArgs *args, BrelCallback callback);
BREL_API void brel_file_dependency_remove_async(const BrelGlobals *globals, const BrelFileDependencyRemoveArgs *args, BrelCallback callback);
BREL_API void brel_file_diff_async(const BrelGlobals *globals, const BrelFileDiffArgs *args, BrelCallback callback);
BREL_API void brel_file_dirty_async(const BrelGlobals *globals, const BrelFileDirtyArgs *args, BrelCallback callback);
BREL_API void brel_file_dirty_copy_async(const BrelGlobals *globals, const BrelFileDirtyCopyArgs *args, BrelCallback callback);
BREL_API void brel_file_dirty_move_async(const BrelGlobals *globals, const BrelFileDirtyMoveArgs *args, BrelCallback callback);
BREL_API void brel_file_dump_async(const BrelGlobals *globals, const BrelFileDumpArgs *args, BrelCallback callback);
BREL_API void brel_file_hash_async(const BrelGlobals *globals, const BrelFileHashArgs *args, BrelCallback callback);
BREL_API void brel_file_history_async(const BrelGlobals *globals, const BrelFileHistoryArgs *args, BrelCallback callback);
BREL_API void brel_file_info_async(const BrelGlobals *globals, const BrelFileInfoArgs *args, BrelCallback callback);
BREL_API void brel_file_metadata_clear_async(const BrelGlobals *globals, const BrelFileMetadataClearArgs *args, BrelCallback callback);
BREL_API void brel_file_metadata_get_async(const BrelGlobals *globals, const BrelFileMetadataGetArgs *args, BrelCallback callback);
BREL_API void brel_file_metadata_list_async(const BrelGlobals *globals, const BrelFileMetadataListArgs *args, BrelCallback callback);
BREL_API void brel_file_metadata_set_async(const BrelGlobals *globals, const BrelFileMetadataSetArgs *args, BrelCallback callback);
BREL_API void brel_file_obliterate_async(const BrelGlobals *globals, const BrelFileObliterateArgs *args, BrelCallback callback);
BREL_API void brel_file_reset_async(const BrelGlobals *globals, const BrelFileResetArgs *args, BrelCallback callback);
BREL_API void brel_file_reset_to_last_merged_async(const BrelGlobals *globals, const BrelFileResetToLastMergedArgs *args, BrelCallback callback);
BREL_API void brel_file_stage_async(const BrelGlobals *globals, const BrelFileStageArgs *args, BrelCallback callback);
BREL_API void brel_file_stage_merge_async(const BrelGlobals *globals, const BrelFileStageMergeArgs *args, BrelCallback callback);
BREL_API void brel_file_stage_move_async(const BrelGlobals *globals, const BrelFileStageMoveArgs *args, BrelCallback callback);
BREL_API void brel_file_unstage_async(const BrelGlobals *globals, const BrelFileUnstageArgs *args, BrelCallback callback);
BREL_API void brel_file_write_async(const BrelGlobals *globals, const BrelFileWriteArgs *args, BrelCallback callback);
BREL_API void brel_layer_add_async(const BrelGlobals *globals, const BrelLayerAddArgs *args, BrelCallback callback);
BREL_API void brel_layer_list_async(const BrelGlobals *globals, const BrelLayerListArgs *args, BrelCallback callback);
BREL_API void brel_layer_remove_async(const BrelGlobals *globals, const BrelLayerRemoveArgs *args, BrelCallback callback);
BREL_API void brel_link_add_async(const BrelGlobals *globals, const BrelLinkAddArgs *args, BrelCallback callback);
BREL_API void brel_link_info_async(const BrelGlobals *globals, const BrelLinkInfoArgs *args, BrelCallback callback);
BREL_API void brel_link_list_async(const BrelGlobals *globals, const BrelLinkListArgs *args, BrelCallback callback);
BREL_API void brel_link_remove_async(const BrelGlobals *globals, const BrelLinkRemoveArgs *args, BrelCallback callback);
BREL_API void brel_link_update_async(const BrelGlobals *globals, const BrelLinkUpdateArgs *args, BrelCallback callback);
BREL_API void brel_lock_file_acquire_async(const BrelGlobals *globals, const BrelLockFileAcquireArgs *args, BrelCallback callback);
BREL_API void brel_lock_file_query_async(const BrelGlobals *globals, const BrelLockFileQueryArgs *args, BrelCallback callback);
BREL_API void brel_lock_file_release_async(const BrelGlobals *globals, const BrelLockFileReleaseArgs *args, BrelCallback callback);
BREL_API void brel_lock_file_status_async(const BrelGlobals *globals, const BrelLockFileStatusArgs *args, BrelCallback callback);
BREL_API void brel_notification_subscribe_async(const BrelGlobals *globals, const BrelNotificationSubscribeArgs *args, BrelCallback callback);
BREL_API void brel_notification_unsubscribe_async(const BrelGlobals *globals, const BrelNotificationUnsubscribeArgs *args, BrelCallback callback);
BREL_API void brel_repository_clone_async(const BrelGlobals *globals, const BrelRepositoryCloneArgs *args, BrelCallback callback);
BREL_API void brel_repository_config_get_async(const BrelGlobals *globals, const BrelRepositoryConfigGetArgs *args, BrelCallback callback);
BREL_API void brel_repository_create_async(const BrelGlobals *globals, const BrelRepositoryCreateArgs *args, BrelCallback callback);
BREL_API void brel_repository_dump_async(const BrelGlobals *globals, const BrelRepositoryDumpArgs *args, BrelCallback callback);
BREL_API void brel_repository_flush_async(const BrelGlobals *globals, const BrelRepositoryFlushArgs *args, BrelCallback callback);
BREL_API void brel_repository_gc_async(const BrelGlobals *globals, const BrelRepositoryGcArgs *args, BrelCallback callback);
BREL_API void brel_repository_info_async(const BrelGlobals *globals, const BrelRepositoryInfoArgs *args, BrelCallback callback);
BREL_API void brel_repository_instance_list_async(const BrelGlobals *globals, const BrelRepositoryInstanceListArgs *args, BrelCallback callback);
BREL_API void brel_repository_instance_prune_async(const BrelGlobals *globals, const BrelRepositoryInstancePruneArgs *args, BrelCallback callback);
BREL_API void brel_repository_list_async(const BrelGlobals *globals, const BrelRepositoryListArgs *args, BrelCallback callback);
BREL_API void brel_repository_metadata_clear_async(const BrelGlobals *globals, const BrelRepositoryMetadataClearArgs *args, BrelCallback callback);
BREL_API void brel_repository_metadata_get_async(const BrelGlobals *globals, const BrelRepositoryMetadataGetArgs *args, BrelCallback callback);
BREL_API void brel_repository_metadata_set_async(const BrelGlobals *globals, const BrelRepositoryMetadataSetArgs *args, BrelCallback callback);
BREL_API void brel_repository_release_async(const BrelGlobals *globals, const BrelRepositoryReleaseArgs *args, BrelCallback callback);
BREL_API void brel_repository_status_async(const BrelGlobals *globals, const BrelRepositoryStatusArgs *args, BrelCallback callback);
BREL_API void brel_repository_store_immutable_query_async(const BrelGlobals *globals, const BrelRepositoryStoreImmutableQueryArgs *args, BrelCallback callback);
BREL_API void brel_repository_update_path_async(const BrelGlobals *globals, const BrelRepositoryUpdatePathArgs *args, BrelCallback callback);
BREL_API void brel_repository_verify_state_async(const BrelGlobals *globals, const BrelRepositoryVerifyStateArgs *args, BrelCallback callback);
BREL_API void brel_revision_amend_async(const BrelGlobals *globals, const BrelRevisionAmendArgs *args, BrelCallback callback);
BREL_API void brel_revision_commit_async(const BrelGlobals *globals, const BrelRevisionCommitArgs *args, BrelCallback callback);
BREL_API void brel_revision_diff_async(const BrelGlobals *globals, const BrelRevisionDiffArgs *args, BrelCallback callback);
BREL_API void brel_revision_find_async(const BrelGlobals *globals, const BrelRevisionFindArgs *args, BrelCallback callback);
BREL_API void brel_revision_history_async(const BrelGlobals *globals, const BrelRevisionHistoryArgs *args, BrelCallback callback);
BREL_API void brel_revision_info_async(const BrelGlobals *globals, const BrelRevisionInfoArgs *args, BrelCallback callback);
BREL_API void brel_revision_metadata_clear_async(const BrelGlobals *globals, const BrelRevisionMetadataClearArgs *args, BrelCallback callback);
BREL_API void brel_revision_metadata_get_async(const BrelGlobals *globals, const BrelRevisionMetadataGetArgs *args, BrelCallback callback);
BREL_API void brel_revision_metadata_list_async(const BrelGlobals *globals, const BrelRevisionMetadataListArgs *args, BrelCallback callback);
BREL_API void brel_revision_metadata_set_async(const BrelGlobals *globals, const BrelRevisionMetadataSetArgs *args, BrelCallback callback);
BREL_API void brel_revision_restore_async(const BrelGlobals *globals, const BrelRevisionRestoreArgs *args, BrelCallback callback);
BREL_API void brel_revision_revert_abort_async(const BrelGlobals *globals, const BrelRevisionRevertAbortArgs *args, BrelCallback callback);
BREL_API void brel_revision_revert_async(const BrelGlobals *globals, const BrelRevisionRevertArgs *args, BrelCallback callback);
BREL_API void brel_revision_revert_resolve_async(const BrelGlobals *globals, const BrelRevisionRevertResolveArgs *args, BrelCallback callback);
BREL_API void brel_revision_revert_resolve_mine_async(const BrelGlobals *globals, const BrelRevisionRevertResolveMineArgs *args, BrelCallback callback);
BREL_API void brel_revision_revert_resolve_theirs_async(const BrelGlobals *globals, const BrelRevisionRevertResolveTheirsArgs *args, BrelCallback callback);
BREL_API void brel_revision_revert_restart_async(const BrelGlobals *globals, const BrelRevisionRevertRestartArgs *args, BrelCallback callback);
BREL_API void brel_revision_revert_unresolve_async(const BrelGlobals *globals, const BrelRevisionRevertUnresolveArgs *args, BrelCallback callback);
BREL_API void brel_revision_sync_async(const BrelGlobals *globals, const BrelRevisionSyncArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_add_async(const BrelGlobals *globals, const BrelRevisionTreeAddArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_close_async(const BrelGlobals *globals, const BrelRevisionTreeCloseArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_commit_async(const BrelGlobals *globals, const BrelRevisionTreeCommitArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_delete_async(const BrelGlobals *globals, const BrelRevisionTreeDeleteArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_info_async(const BrelGlobals *globals, const BrelRevisionTreeInfoArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_list_children_async(const BrelGlobals *globals, const BrelRevisionTreeListChildrenArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_load_async(const BrelGlobals *globals, const BrelRevisionTreeLoadArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_metadata_clear_async(const BrelGlobals *globals, const BrelRevisionTreeMetadataClearArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_metadata_get_async(const BrelGlobals *globals, const BrelRevisionTreeMetadataGetArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_metadata_set_async(const BrelGlobals *globals, const BrelRevisionTreeMetadataSetArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_modify_async(const BrelGlobals *globals, const BrelRevisionTreeModifyArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_move_async(const BrelGlobals *globals, const BrelRevisionTreeMoveArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_node_info_async(const BrelGlobals *globals, const BrelRevisionTreeNodeInfoArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_node_path_async(const BrelGlobals *globals, const BrelRevisionTreeNodePathArgs *args, BrelCallback callback);
BREL_API void brel_revision_tree_resolve_path_async(const BrelGlobals *globals, const BrelRevisionTreeResolvePathArgs *args, BrelCallback callback);
BREL_API void brel_service_set_executable_async(const BrelGlobals *globals, const BrelServiceSetExecutableArgs *args, BrelCallback callback);
BREL_API void brel_service_set_use_automatically_async(const BrelGlobals *globals, const BrelServiceSetUseAutomaticallyArgs *args, BrelCallback callback);
BREL_API void brel_service_start_async(const BrelGlobals *globals, const BrelServiceStartArgs *args, BrelCallback callback);
BREL_API void brel_service_stop_async(const BrelGlobals *globals, const BrelServiceStopArgs *args, BrelCallback callback);
BREL_API void brel_shared_store_create_async(const BrelGlobals *globals, const BrelSharedStoreCreateArgs *args, BrelCallback callback);
BREL_API void brel_shared_store_info_async(const BrelGlobals *globals, const BrelSharedStoreInfoArgs *args, BrelCallback callback);
BREL_API void brel_shared_store_set_use_automatically_async(const BrelGlobals *globals, const BrelSharedStoreSetUseAutomaticallyArgs *args, BrelCallback callback);
BREL_API void brel_storage_close_async(const BrelGlobals *globals, const BrelStorageCloseArgs *args, BrelCallback callback);
BREL_API void brel_storage_copy_async(const BrelGlobals *globals, const BrelStorageCopyArgs *args, BrelCallback callback);
BREL_API void brel_storage_flush_async(const BrelGlobals *globals, const BrelStorageFlushArgs *args, BrelCallback callback);
BREL_API void brel_storage_get_async(const BrelGlobals *globals, const BrelStorageGetArgs *args, BrelCallback callback);
BREL_API void brel_storage_get_file_async(const BrelGlobals *globals, const BrelStorageGetFileArgs *args, BrelCallback callback);
BREL_API void brel_storage_get_file_resolved_async(const BrelGlobals *globals, const BrelStorageGetFileResolvedArgs *args, BrelCallback callback);
BREL_API void brel_storage_get_metadata_async(const BrelGlobals *globals, const BrelStorageGetMetadataArgs *args, BrelCallback callback);
BREL_API void brel_storage_get_resolved_async(const BrelGlobals *globals, const BrelStorageGetResolvedArgs *args, BrelCallback callback);
BREL_API void brel_storage_mutable_compare_and_swap_async(const BrelGlobals *globals, const BrelStorageMutableCompareAndSwapArgs *args, BrelCallback callback);
BREL_API void brel_storage_mutable_list_async(const BrelGlobals *globals, const BrelStorageMutableListArgs *args, BrelCallback callback);
BREL_API void brel_storage_mutable_load_async(const BrelGlobals *globals, const BrelStorageMutableLoadArgs *args, BrelCallback callback);
BREL_API void brel_storage_mutable_store_async(const BrelGlobals *globals, const BrelStorageMutableStoreArgs *args, BrelCallback callback);
BREL_API void brel_storage_obliterate_async(const BrelGlobals *globals, const BrelStorageObliterateArgs *args, BrelCallback callback);
BREL_API void brel_storage_open_async(const BrelGlobals *globals, const BrelStorageOpenArgs *args, BrelCallback callback);
BREL_API void brel_storage_put_async(const BrelGlobals *globals, const BrelStoragePutArgs *args, BrelCallback callback);
BREL_API void brel_storage_put_file_async(const BrelGlobals *globals, const BrelStoragePutFileArgs *args, BrelCallback callback);
BREL_API void brel_storage_put_file_resolved_async(const BrelGlobals *globals, const BrelStoragePutFileResolvedArgs *args, BrelCallback callback);
BREL_API void brel_storage_put_resolved_async(const BrelGlobals *globals, const BrelStoragePutResolvedArgs *args, BrelCallback callback);
BREL_API void brel_storage_upload_async(const BrelGlobals *globals, const BrelStorageUploadArgs *args, BrelCallback callback);

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
/* The layouts above cross the boundary; their sizes and offsets are fixed. */
#include <cstddef>
#define BREL_LAYOUT(T, size) static_assert(sizeof(T) == (size), "size of " #T)
#define BREL_OFFSET(T, f, off) static_assert(offsetof(T, f) == (off), "offset of " #T "." #f)
BREL_LAYOUT(BrelText, 16);
BREL_LAYOUT(BrelRevisionCommitStatsEventData, 272);
BREL_OFFSET(BrelRevisionCommitStatsEventData, fragments, 80);
BREL_OFFSET(BrelFragmentWriteCountsData, remote_upload_failed, 184);
BREL_OFFSET(BrelCommitFileStatsData, file_bytes, 72);
BREL_OFFSET(BrelEvent, data.revision_commit_stats, 8);
BREL_OFFSET(BrelEvent, data.branch_push_stats.put, 24);
BREL_OFFSET(BrelEvent, data.eviction_begin.target_fragments, 8);
BREL_LAYOUT(BrelFragment, 16);
BREL_OFFSET(BrelFragment, size_payload, 4);
BREL_OFFSET(BrelFragment, size_content, 8);
BREL_LAYOUT(BrelFragmentWriteEventData, 24);
BREL_OFFSET(BrelFragmentWriteEventData, deduplicated, 16);
BREL_OFFSET(BrelEvent, data.fragment_write.deduplicated, 24);
BREL_LAYOUT(BrelFilterExcludeEventData, 24);
BREL_OFFSET(BrelFilterExcludeEventData, path, 8);
BREL_OFFSET(BrelEvent, data.filter_exclude.path, 16);
BREL_LAYOUT(BrelFileStageCountData, 72);
BREL_OFFSET(BrelFileStageCountData, total_count, 64);
BREL_LAYOUT(BrelFileStageRevisionEventData, 48);
BREL_OFFSET(BrelFileStageRevisionEventData, revision, 16);
BREL_LAYOUT(BrelFileStageFileEventData, 40);
BREL_OFFSET(BrelFileStageFileEventData, path, 16);
BREL_OFFSET(BrelFileStageFileEventData, action, 32);
BREL_LAYOUT(BrelPathIgnoreEventData, 16);
BREL_OFFSET(BrelEvent, data.path_ignore.path, 8);
BREL_LAYOUT(BrelRepositoryStatusRevisionEventData, 272);
BREL_OFFSET(BrelRepositoryStatusRevisionEventData, branch_name, 32);
BREL_OFFSET(BrelRepositoryStatusRevisionEventData, revision_number, 80);
BREL_OFFSET(BrelRepositoryStatusRevisionEventData, revision_merged_parent_branch, 152);
BREL_OFFSET(BrelRepositoryStatusRevisionEventData, revision_local_number, 216);
BREL_OFFSET(BrelRepositoryStatusRevisionEventData, revision_remote_number, 256);
BREL_OFFSET(BrelRepositoryStatusRevisionEventData, is_local_ahead, 264);
BREL_OFFSET(BrelRepositoryStatusRevisionEventData, remote_branch_exist, 268);
BREL_LAYOUT(BrelRepositoryStatusFileEventData, 56);
BREL_OFFSET(BrelRepositoryStatusFileEventData, size, 16);
BREL_OFFSET(BrelRepositoryStatusFileEventData, action, 24);
BREL_OFFSET(BrelRepositoryStatusFileEventData, type, 28);
BREL_OFFSET(BrelRepositoryStatusFileEventData, flag_staged, 32);
BREL_OFFSET(BrelRepositoryStatusFileEventData, flag_dirty, 39);
BREL_OFFSET(BrelRepositoryStatusFileEventData, from_path, 40);
BREL_LAYOUT(BrelRepositoryStatusCountEventData, 16);
BREL_OFFSET(BrelRepositoryStatusCountEventData, files, 8);
BREL_LAYOUT(BrelRepositoryStatusSummaryEventData, 56);
BREL_OFFSET(BrelRepositoryStatusSummaryEventData, mtime_matches, 48);
BREL_LAYOUT(BrelFileInfoEventData, 128);
BREL_OFFSET(BrelFileInfoEventData, context, 16);
BREL_OFFSET(BrelFileInfoEventData, hash, 32);
BREL_OFFSET(BrelFileInfoEventData, is_file, 64);
BREL_OFFSET(BrelFileInfoEventData, flag_conflict, 69);
BREL_OFFSET(BrelFileInfoEventData, mode, 70);
BREL_OFFSET(BrelFileInfoEventData, size, 72);
BREL_OFFSET(BrelFileInfoEventData, local_size, 80);
BREL_OFFSET(BrelFileInfoEventData, local_hash, 88);
BREL_OFFSET(BrelFileInfoEventData, filter_size, 120);
BREL_OFFSET(BrelEvent, data.repository_status_file.from_path, 48);
BREL_OFFSET(BrelEvent, data.file_info.filter_size, 128);
BREL_LAYOUT(BrelMetadataEventData, 72);
BREL_OFFSET(BrelMetadataEventData, value, 16);
BREL_LAYOUT(BrelRepositoryCreateEventData, 48);
BREL_OFFSET(BrelRepositoryCreateEventData, name, 16);
BREL_OFFSET(BrelRepositoryCreateEventData, path, 32);
BREL_LAYOUT(BrelRepositoryDataEventData, 136);
BREL_OFFSET(BrelRepositoryDataEventData, id, 16);
BREL_OFFSET(BrelRepositoryDataEventData, instance_id, 32);
BREL_OFFSET(BrelRepositoryDataEventData, name, 48);
BREL_OFFSET(BrelRepositoryDataEventData, default_branch, 80);
BREL_OFFSET(BrelRepositoryDataEventData, default_branch_name, 96);
BREL_OFFSET(BrelRepositoryDataEventData, created, 128);
BREL_LAYOUT(BrelRepositoryConfigGetEventData, 32);
BREL_OFFSET(BrelRepositoryConfigGetEventData, value, 16);
BREL_LAYOUT(BrelRepositoryInstanceEventData, 104);
BREL_OFFSET(BrelRepositoryInstanceEventData, path, 16);
BREL_OFFSET(BrelRepositoryInstanceEventData, branch_name, 32);
BREL_OFFSET(BrelRepositoryInstanceEventData, branch, 48);
BREL_OFFSET(BrelRepositoryInstanceEventData, revision, 64);
BREL_OFFSET(BrelRepositoryInstanceEventData, stale, 96);
BREL_LAYOUT(BrelSharedStoreCreateEventData, 16);
BREL_LAYOUT(BrelSharedStoreInfoEventData, 56);
BREL_OFFSET(BrelSharedStoreInfoEventData, remote_urls, 8);
BREL_OFFSET(BrelSharedStoreInfoEventData, paths, 24);
BREL_OFFSET(BrelSharedStoreInfoEventData, exists, 40);
BREL_OFFSET(BrelEvent, data.file_stage_end.count.total_count, 72);
BREL_OFFSET(BrelEvent, data.file_stage_file.action, 40);
BREL_LAYOUT(BrelRevisionCommitCountData, 80);
BREL_OFFSET(BrelRevisionCommitCountData, file_count, 16);
BREL_OFFSET(BrelRevisionCommitCountData, discovery_complete, 72);
BREL_LAYOUT(BrelRevisionCommitRevisionEventData, 136);
BREL_OFFSET(BrelRevisionCommitRevisionEventData, revision_number, 64);
BREL_OFFSET(BrelRevisionCommitRevisionEventData, parent_other, 104);
BREL_OFFSET(BrelEvent, data.revision_commit_end.count.discovery_complete, 80);
BREL_LAYOUT(BrelRevisionSyncFileEventData, 32);
BREL_OFFSET(BrelRevisionSyncFileEventData, size, 16);
BREL_OFFSET(BrelRevisionSyncFileEventData, action, 24);
BREL_OFFSET(BrelRevisionSyncFileEventData, flag_file, 28);
BREL_LAYOUT(BrelRevisionSyncProgressEventData, 72);
BREL_OFFSET(BrelRevisionSyncProgressEventData, bytes_update_total, 56);
BREL_OFFSET(BrelRevisionSyncProgressEventData, discovery_complete, 64);
BREL_OFFSET(BrelEvent, data.revision_sync_progress.discovery_complete, 72);
BREL_LAYOUT(BrelRevisionSyncTargetEventData, 152);
BREL_OFFSET(BrelRevisionSyncTargetEventData, branch_name, 48);
BREL_OFFSET(BrelRevisionSyncTargetEventData, target_revision_number, 136);
BREL_OFFSET(BrelRevisionSyncTargetEventData, remote_authorized, 147);
BREL_LAYOUT(BrelRevisionSyncRevisionEventData, 64);
BREL_OFFSET(BrelRevisionSyncRevisionEventData, revision_number, 48);
BREL_OFFSET(BrelRevisionSyncRevisionEventData, flag_conflict, 57);
BREL_LAYOUT(BrelLogConfig, 56);
BREL_OFFSET(BrelLogConfig, file_path, 8);
BREL_OFFSET(BrelLogConfig, file_prefix, 24);
BREL_OFFSET(BrelLogConfig, file_count, 52);
BREL_OFFSET(BrelText, ptr, 0);
BREL_OFFSET(BrelText, len, 8);
BREL_LAYOUT(BrelTextArray, 16);
BREL_OFFSET(BrelTextArray, ptr, 0);
BREL_OFFSET(BrelTextArray, len, 8);
BREL_LAYOUT(BrelAddress, 48);
BREL_OFFSET(BrelAddress, hash, 0);
BREL_OFFSET(BrelAddress, context, 32);
BREL_LAYOUT(BrelStore, 8);
BREL_OFFSET(BrelStore, handle_id, 0);
BREL_LAYOUT(BrelRevisionTree, 8);
BREL_OFFSET(BrelRevisionTree, handle_id, 0);
BREL_LAYOUT(BrelBytesMut, 16);
BREL_OFFSET(BrelBytesMut, ptr, 0);
BREL_OFFSET(BrelBytesMut, len, 8);
BREL_LAYOUT(BrelBinary, 16);
BREL_OFFSET(BrelBinary, payload, 0);
BREL_OFFSET(BrelBinary, length, 8);
BREL_LAYOUT(BrelGlobals, 184);
BREL_OFFSET(BrelGlobals, repository_path, 0);
BREL_OFFSET(BrelGlobals, working_directory, 16);
BREL_OFFSET(BrelGlobals, correlation_id, 32);
BREL_OFFSET(BrelGlobals, identity, 48);
BREL_OFFSET(BrelGlobals, force, 64);
BREL_OFFSET(BrelGlobals, offline, 65);
BREL_OFFSET(BrelGlobals, local, 66);
BREL_OFFSET(BrelGlobals, remote, 67);
BREL_OFFSET(BrelGlobals, dry_run, 68);
BREL_OFFSET(BrelGlobals, max_connections, 72);
BREL_OFFSET(BrelGlobals, search_limit, 76);
BREL_OFFSET(BrelGlobals, search_nearest, 80);
BREL_OFFSET(BrelGlobals, no_gc, 81);
BREL_OFFSET(BrelGlobals, in_memory, 82);
BREL_OFFSET(BrelGlobals, file_count_limit, 88);
BREL_OFFSET(BrelGlobals, file_size_limit, 96);
BREL_OFFSET(BrelGlobals, compress_task_limit, 104);
BREL_OFFSET(BrelGlobals, store_keep_alive, 112);
BREL_OFFSET(BrelGlobals, store_keep_alive_seconds, 120);
BREL_OFFSET(BrelGlobals, sync_data, 128);
BREL_OFFSET(BrelGlobals, cache, 129);
BREL_OFFSET(BrelGlobals, identity_token, 136);
BREL_OFFSET(BrelGlobals, access_token, 152);
BREL_OFFSET(BrelGlobals, stats, 168);
BREL_OFFSET(BrelGlobals, event_interval_ms, 176);
BREL_LAYOUT(BrelCallback, 16);
BREL_OFFSET(BrelCallback, context, 0);
BREL_OFFSET(BrelCallback, function, 8);
BREL_LAYOUT(BrelEvent, 280);
BREL_OFFSET(BrelEvent, kind, 0);
BREL_OFFSET(BrelEvent, data, 8);
BREL_LAYOUT(BrelErrorEventData, 24);
BREL_OFFSET(BrelErrorEventData, code, 0);
BREL_OFFSET(BrelErrorEventData, message, 8);
BREL_LAYOUT(BrelCompleteEventData, 48);
BREL_OFFSET(BrelCompleteEventData, status, 0);
BREL_OFFSET(BrelCompleteEventData, detail, 8);
BREL_LAYOUT(BrelLogEventData, 48);
BREL_OFFSET(BrelLogEventData, level, 0);
BREL_OFFSET(BrelLogEventData, category, 4);
BREL_OFFSET(BrelLogEventData, timestamp, 8);
BREL_OFFSET(BrelLogEventData, location, 16);
BREL_OFFSET(BrelLogEventData, message, 32);
BREL_LAYOUT(BrelEndEventData, 4);
BREL_OFFSET(BrelEndEventData, status, 0);
BREL_LAYOUT(BrelMetadataValue, 56);
BREL_OFFSET(BrelMetadataValue, type, 0);
BREL_OFFSET(BrelMetadataValue, data, 8);
BREL_LAYOUT(BrelRevisionTreeCommitOptions, 1);
BREL_OFFSET(BrelRevisionTreeCommitOptions, remote_write, 0);
BREL_LAYOUT(BrelStorageRemoteConfig, 16);
BREL_OFFSET(BrelStorageRemoteConfig, remote_url, 0);
BREL_LAYOUT(BrelRevisionTreeAddEntry, 96);
BREL_OFFSET(BrelRevisionTreeAddEntry, entry_id, 0);
BREL_OFFSET(BrelRevisionTreeAddEntry, parent_node_id, 8);
BREL_OFFSET(BrelRevisionTreeAddEntry, parent_entry_index, 12);
BREL_OFFSET(BrelRevisionTreeAddEntry, name, 16);
BREL_OFFSET(BrelRevisionTreeAddEntry, kind, 32);
BREL_OFFSET(BrelRevisionTreeAddEntry, mode, 36);
BREL_OFFSET(BrelRevisionTreeAddEntry, size, 40);
BREL_OFFSET(BrelRevisionTreeAddEntry, address, 48);
BREL_LAYOUT(BrelRevisionTreeDeleteEntry, 16);
BREL_OFFSET(BrelRevisionTreeDeleteEntry, entry_id, 0);
BREL_OFFSET(BrelRevisionTreeDeleteEntry, node_id, 8);
BREL_LAYOUT(BrelRevisionTreeMetadataClearEntry, 24);
BREL_OFFSET(BrelRevisionTreeMetadataClearEntry, entry_id, 0);
BREL_OFFSET(BrelRevisionTreeMetadataClearEntry, key, 8);
BREL_LAYOUT(BrelRevisionTreeMetadataGetEntry, 24);
BREL_OFFSET(BrelRevisionTreeMetadataGetEntry, entry_id, 0);
BREL_OFFSET(BrelRevisionTreeMetadataGetEntry, key, 8);
BREL_LAYOUT(BrelRevisionTreeMetadataSetEntry, 80);
BREL_OFFSET(BrelRevisionTreeMetadataSetEntry, entry_id, 0);
BREL_OFFSET(BrelRevisionTreeMetadataSetEntry, key, 8);
BREL_OFFSET(BrelRevisionTreeMetadataSetEntry, value, 24);
BREL_LAYOUT(BrelRevisionTreeModifyEntry, 72);
BREL_OFFSET(BrelRevisionTreeModifyEntry, entry_id, 0);
BREL_OFFSET(BrelRevisionTreeModifyEntry, node_id, 8);
BREL_OFFSET(BrelRevisionTreeModifyEntry, mode, 12);
BREL_OFFSET(BrelRevisionTreeModifyEntry, size, 16);
BREL_OFFSET(BrelRevisionTreeModifyEntry, address, 24);
BREL_LAYOUT(BrelRevisionTreeMoveEntry, 32);
BREL_OFFSET(BrelRevisionTreeMoveEntry, entry_id, 0);
BREL_OFFSET(BrelRevisionTreeMoveEntry, node_id, 8);
BREL_OFFSET(BrelRevisionTreeMoveEntry, destination_parent_id, 12);
BREL_OFFSET(BrelRevisionTreeMoveEntry, dst_name, 16);
BREL_LAYOUT(BrelStorageCopyItem, 104);
BREL_OFFSET(BrelStorageCopyItem, id, 0);
BREL_OFFSET(BrelStorageCopyItem, source_partition, 8);
BREL_OFFSET(BrelStorageCopyItem, target_partition, 24);
BREL_OFFSET(BrelStorageCopyItem, source_address, 40);
BREL_OFFSET(BrelStorageCopyItem, target_context, 88);
BREL_LAYOUT(BrelStorageGetItem, 112);
BREL_OFFSET(BrelStorageGetItem, id, 0);
BREL_OFFSET(BrelStorageGetItem, partition, 8);
BREL_OFFSET(BrelStorageGetItem, address, 24);
BREL_OFFSET(BrelStorageGetItem, offset, 72);
BREL_OFFSET(BrelStorageGetItem, length, 80);
BREL_OFFSET(BrelStorageGetItem, streaming, 88);
BREL_OFFSET(BrelStorageGetItem, local_cache, 89);
BREL_OFFSET(BrelStorageGetItem, data_out, 96);
BREL_LAYOUT(BrelStorageGetFileItem, 112);
BREL_OFFSET(BrelStorageGetFileItem, id, 0);
BREL_OFFSET(BrelStorageGetFileItem, partition, 8);
BREL_OFFSET(BrelStorageGetFileItem, address, 24);
BREL_OFFSET(BrelStorageGetFileItem, path, 72);
BREL_OFFSET(BrelStorageGetFileItem, offset, 88);
BREL_OFFSET(BrelStorageGetFileItem, length, 96);
BREL_OFFSET(BrelStorageGetFileItem, local_cache, 104);
BREL_LAYOUT(BrelStorageGetFileResolvedItem, 112);
BREL_OFFSET(BrelStorageGetFileResolvedItem, id, 0);
BREL_OFFSET(BrelStorageGetFileResolvedItem, partition, 8);
BREL_OFFSET(BrelStorageGetFileResolvedItem, key, 24);
BREL_OFFSET(BrelStorageGetFileResolvedItem, context, 56);
BREL_OFFSET(BrelStorageGetFileResolvedItem, path, 72);
BREL_OFFSET(BrelStorageGetFileResolvedItem, offset, 88);
BREL_OFFSET(BrelStorageGetFileResolvedItem, length, 96);
BREL_OFFSET(BrelStorageGetFileResolvedItem, local_cache, 104);
BREL_LAYOUT(BrelStorageGetMetadataItem, 72);
BREL_OFFSET(BrelStorageGetMetadataItem, id, 0);
BREL_OFFSET(BrelStorageGetMetadataItem, partition, 8);
BREL_OFFSET(BrelStorageGetMetadataItem, address, 24);
BREL_LAYOUT(BrelStorageGetResolvedItem, 96);
BREL_OFFSET(BrelStorageGetResolvedItem, id, 0);
BREL_OFFSET(BrelStorageGetResolvedItem, partition, 8);
BREL_OFFSET(BrelStorageGetResolvedItem, address, 24);
BREL_OFFSET(BrelStorageGetResolvedItem, streaming, 72);
BREL_OFFSET(BrelStorageGetResolvedItem, local_cache, 73);
BREL_OFFSET(BrelStorageGetResolvedItem, data_out, 80);
BREL_LAYOUT(BrelStorageMutableCompareAndSwapItem, 128);
BREL_OFFSET(BrelStorageMutableCompareAndSwapItem, id, 0);
BREL_OFFSET(BrelStorageMutableCompareAndSwapItem, partition, 8);
BREL_OFFSET(BrelStorageMutableCompareAndSwapItem, key, 24);
BREL_OFFSET(BrelStorageMutableCompareAndSwapItem, expected, 56);
BREL_OFFSET(BrelStorageMutableCompareAndSwapItem, value, 88);
BREL_OFFSET(BrelStorageMutableCompareAndSwapItem, key_type, 120);
BREL_LAYOUT(BrelStorageMutableListItem, 32);
BREL_OFFSET(BrelStorageMutableListItem, id, 0);
BREL_OFFSET(BrelStorageMutableListItem, partition, 8);
BREL_OFFSET(BrelStorageMutableListItem, key_type, 24);
BREL_LAYOUT(BrelStorageMutableLoadItem, 64);
BREL_OFFSET(BrelStorageMutableLoadItem, id, 0);
BREL_OFFSET(BrelStorageMutableLoadItem, partition, 8);
BREL_OFFSET(BrelStorageMutableLoadItem, key, 24);
BREL_OFFSET(BrelStorageMutableLoadItem, key_type, 56);
BREL_LAYOUT(BrelStorageMutableStoreItem, 96);
BREL_OFFSET(BrelStorageMutableStoreItem, id, 0);
BREL_OFFSET(BrelStorageMutableStoreItem, partition, 8);
BREL_OFFSET(BrelStorageMutableStoreItem, key, 24);
BREL_OFFSET(BrelStorageMutableStoreItem, value, 56);
BREL_OFFSET(BrelStorageMutableStoreItem, key_type, 88);
BREL_LAYOUT(BrelStorageObliterateItem, 72);
BREL_OFFSET(BrelStorageObliterateItem, id, 0);
BREL_OFFSET(BrelStorageObliterateItem, partition, 8);
BREL_OFFSET(BrelStorageObliterateItem, address, 24);
BREL_LAYOUT(BrelStoragePutItem, 72);
BREL_OFFSET(BrelStoragePutItem, id, 0);
BREL_OFFSET(BrelStoragePutItem, partition, 8);
BREL_OFFSET(BrelStoragePutItem, context, 24);
BREL_OFFSET(BrelStoragePutItem, data, 40);
BREL_OFFSET(BrelStoragePutItem, data_len, 48);
BREL_OFFSET(BrelStoragePutItem, remote_write, 56);
BREL_OFFSET(BrelStoragePutItem, local_cache, 57);
BREL_OFFSET(BrelStoragePutItem, fixed_size_chunk, 64);
BREL_LAYOUT(BrelStoragePutFileItem, 72);
BREL_OFFSET(BrelStoragePutFileItem, id, 0);
BREL_OFFSET(BrelStoragePutFileItem, partition, 8);
BREL_OFFSET(BrelStoragePutFileItem, context, 24);
BREL_OFFSET(BrelStoragePutFileItem, path, 40);
BREL_OFFSET(BrelStoragePutFileItem, remote_write, 56);
BREL_OFFSET(BrelStoragePutFileItem, local_cache, 57);
BREL_OFFSET(BrelStoragePutFileItem, fixed_size_chunk, 64);
BREL_LAYOUT(BrelStoragePutFileResolvedItem, 104);
BREL_OFFSET(BrelStoragePutFileResolvedItem, id, 0);
BREL_OFFSET(BrelStoragePutFileResolvedItem, partition, 8);
BREL_OFFSET(BrelStoragePutFileResolvedItem, key, 24);
BREL_OFFSET(BrelStoragePutFileResolvedItem, context, 56);
BREL_OFFSET(BrelStoragePutFileResolvedItem, path, 72);
BREL_OFFSET(BrelStoragePutFileResolvedItem, remote_write, 88);
BREL_OFFSET(BrelStoragePutFileResolvedItem, local_cache, 89);
BREL_OFFSET(BrelStoragePutFileResolvedItem, fixed_size_chunk, 96);
BREL_LAYOUT(BrelStoragePutResolvedItem, 104);
BREL_OFFSET(BrelStoragePutResolvedItem, id, 0);
BREL_OFFSET(BrelStoragePutResolvedItem, partition, 8);
BREL_OFFSET(BrelStoragePutResolvedItem, key, 24);
BREL_OFFSET(BrelStoragePutResolvedItem, context, 56);
BREL_OFFSET(BrelStoragePutResolvedItem, data, 72);
BREL_OFFSET(BrelStoragePutResolvedItem, data_len, 80);
BREL_OFFSET(BrelStoragePutResolvedItem, remote_write, 88);
BREL_OFFSET(BrelStoragePutResolvedItem, local_cache, 89);
BREL_OFFSET(BrelStoragePutResolvedItem, fixed_size_chunk, 96);
BREL_LAYOUT(BrelStorageUploadItem, 72);
BREL_OFFSET(BrelStorageUploadItem, id, 0);
BREL_OFFSET(BrelStorageUploadItem, partition, 8);
BREL_OFFSET(BrelStorageUploadItem, address, 24);
BREL_LAYOUT(BrelAuthClearArgs, 1);
BREL_OFFSET(BrelAuthClearArgs, _unused, 0);
BREL_LAYOUT(BrelAuthListArgs, 1);
BREL_OFFSET(BrelAuthListArgs, with_token, 0);
BREL_LAYOUT(BrelAuthLocalUserInfoArgs, 40);
BREL_OFFSET(BrelAuthLocalUserInfoArgs, auth_endpoint, 0);
BREL_OFFSET(BrelAuthLocalUserInfoArgs, user_ids, 16);
BREL_OFFSET(BrelAuthLocalUserInfoArgs, with_identity_token, 32);
BREL_OFFSET(BrelAuthLocalUserInfoArgs, with_access_token, 33);
BREL_LAYOUT(BrelAuthLoginInteractiveArgs, 24);
BREL_OFFSET(BrelAuthLoginInteractiveArgs, remote_url, 0);
BREL_OFFSET(BrelAuthLoginInteractiveArgs, no_browser, 16);
BREL_LAYOUT(BrelAuthLoginWithTokenArgs, 64);
BREL_OFFSET(BrelAuthLoginWithTokenArgs, remote_url, 0);
BREL_OFFSET(BrelAuthLoginWithTokenArgs, token, 16);
BREL_OFFSET(BrelAuthLoginWithTokenArgs, token_type, 32);
BREL_OFFSET(BrelAuthLoginWithTokenArgs, auth_url, 48);
BREL_LAYOUT(BrelAuthLogoutArgs, 48);
BREL_OFFSET(BrelAuthLogoutArgs, auth_url, 0);
BREL_OFFSET(BrelAuthLogoutArgs, resource, 16);
BREL_OFFSET(BrelAuthLogoutArgs, user_id, 32);
BREL_LAYOUT(BrelAuthUserInfoArgs, 16);
BREL_OFFSET(BrelAuthUserInfoArgs, user_ids, 0);
BREL_LAYOUT(BrelBranchArchiveArgs, 64);
BREL_OFFSET(BrelBranchArchiveArgs, branch, 0);
BREL_OFFSET(BrelBranchArchiveArgs, layer, 16);
BREL_OFFSET(BrelBranchArchiveArgs, include_layers, 32);
BREL_OFFSET(BrelBranchArchiveArgs, link, 40);
BREL_OFFSET(BrelBranchArchiveArgs, include_links, 56);
BREL_LAYOUT(BrelBranchCreateArgs, 48);
BREL_OFFSET(BrelBranchCreateArgs, branch, 0);
BREL_OFFSET(BrelBranchCreateArgs, category, 16);
BREL_OFFSET(BrelBranchCreateArgs, id, 32);
BREL_LAYOUT(BrelBranchDiffArgs, 56);
BREL_OFFSET(BrelBranchDiffArgs, source, 0);
BREL_OFFSET(BrelBranchDiffArgs, target, 16);
BREL_OFFSET(BrelBranchDiffArgs, path, 32);
BREL_OFFSET(BrelBranchDiffArgs, auto_resolve, 48);
BREL_LAYOUT(BrelBranchInfoArgs, 32);
BREL_OFFSET(BrelBranchInfoArgs, branch, 0);
BREL_OFFSET(BrelBranchInfoArgs, link, 16);
BREL_LAYOUT(BrelBranchListArgs, 1);
BREL_OFFSET(BrelBranchListArgs, archived, 0);
BREL_LAYOUT(BrelBranchMergeAbortArgs, 24);
BREL_OFFSET(BrelBranchMergeAbortArgs, link, 0);
BREL_OFFSET(BrelBranchMergeAbortArgs, ignore_links, 16);
BREL_LAYOUT(BrelBranchMergeIntoArgs, 88);
BREL_OFFSET(BrelBranchMergeIntoArgs, branch, 0);
BREL_OFFSET(BrelBranchMergeIntoArgs, branch_id, 16);
BREL_OFFSET(BrelBranchMergeIntoArgs, message, 32);
BREL_OFFSET(BrelBranchMergeIntoArgs, link, 48);
BREL_OFFSET(BrelBranchMergeIntoArgs, ignore_links, 64);
BREL_OFFSET(BrelBranchMergeIntoArgs, inherit_metadata, 72);
BREL_LAYOUT(BrelBranchMergeResolveArgs, 16);
BREL_OFFSET(BrelBranchMergeResolveArgs, paths, 0);
BREL_LAYOUT(BrelBranchMergeResolveMineArgs, 16);
BREL_OFFSET(BrelBranchMergeResolveMineArgs, paths, 0);
BREL_LAYOUT(BrelBranchMergeResolveTheirsArgs, 16);
BREL_OFFSET(BrelBranchMergeResolveTheirsArgs, paths, 0);
BREL_LAYOUT(BrelBranchMergeRestartArgs, 16);
BREL_OFFSET(BrelBranchMergeRestartArgs, paths, 0);
BREL_LAYOUT(BrelBranchMergeStartArgs, 80);
BREL_OFFSET(BrelBranchMergeStartArgs, branch, 0);
BREL_OFFSET(BrelBranchMergeStartArgs, message, 16);
BREL_OFFSET(BrelBranchMergeStartArgs, no_commit, 32);
BREL_OFFSET(BrelBranchMergeStartArgs, link, 40);
BREL_OFFSET(BrelBranchMergeStartArgs, ignore_links, 56);
BREL_OFFSET(BrelBranchMergeStartArgs, inherit_metadata, 64);
BREL_LAYOUT(BrelBranchMergeUnresolveArgs, 16);
BREL_OFFSET(BrelBranchMergeUnresolveArgs, paths, 0);
BREL_LAYOUT(BrelBranchMetadataClearArgs, 32);
BREL_OFFSET(BrelBranchMetadataClearArgs, branch, 0);
BREL_OFFSET(BrelBranchMetadataClearArgs, keys, 16);
BREL_LAYOUT(BrelBranchMetadataGetArgs, 32);
BREL_OFFSET(BrelBranchMetadataGetArgs, branch, 0);
BREL_OFFSET(BrelBranchMetadataGetArgs, key, 16);
BREL_LAYOUT(BrelBranchMetadataSetArgs, 64);
BREL_OFFSET(BrelBranchMetadataSetArgs, branch, 0);
BREL_OFFSET(BrelBranchMetadataSetArgs, keys, 16);
BREL_OFFSET(BrelBranchMetadataSetArgs, values, 32);
BREL_OFFSET(BrelBranchMetadataSetArgs, formats, 48);
BREL_LAYOUT(BrelBranchProtectArgs, 16);
BREL_OFFSET(BrelBranchProtectArgs, branch, 0);
BREL_LAYOUT(BrelBranchPushArgs, 24);
BREL_OFFSET(BrelBranchPushArgs, branch, 0);
BREL_OFFSET(BrelBranchPushArgs, fast_forward_merge, 16);
BREL_LAYOUT(BrelBranchResetArgs, 32);
BREL_OFFSET(BrelBranchResetArgs, revision, 0);
BREL_OFFSET(BrelBranchResetArgs, branch, 16);
BREL_LAYOUT(BrelBranchSwitchArgs, 40);
BREL_OFFSET(BrelBranchSwitchArgs, branch, 0);
BREL_OFFSET(BrelBranchSwitchArgs, revision, 16);
BREL_OFFSET(BrelBranchSwitchArgs, reset, 32);
BREL_OFFSET(BrelBranchSwitchArgs, bare, 33);
BREL_LAYOUT(BrelBranchUnprotectArgs, 16);
BREL_OFFSET(BrelBranchUnprotectArgs, branch, 0);
BREL_LAYOUT(BrelFileDependencyAddArgs, 88);
BREL_OFFSET(BrelFileDependencyAddArgs, paths, 0);
BREL_OFFSET(BrelFileDependencyAddArgs, dependencies, 16);
BREL_OFFSET(BrelFileDependencyAddArgs, tags, 32);
BREL_OFFSET(BrelFileDependencyAddArgs, dep_counts, 48);
BREL_OFFSET(BrelFileDependencyAddArgs, tag_counts, 64);
BREL_OFFSET(BrelFileDependencyAddArgs, force, 80);
BREL_LAYOUT(BrelFileDependencyListArgs, 64);
BREL_OFFSET(BrelFileDependencyListArgs, paths, 0);
BREL_OFFSET(BrelFileDependencyListArgs, revision, 16);
BREL_OFFSET(BrelFileDependencyListArgs, recursive, 32);
BREL_OFFSET(BrelFileDependencyListArgs, reverse, 33);
BREL_OFFSET(BrelFileDependencyListArgs, tags, 40);
BREL_OFFSET(BrelFileDependencyListArgs, depth_limit, 56);
BREL_LAYOUT(BrelFileDependencyRemoveArgs, 80);
BREL_OFFSET(BrelFileDependencyRemoveArgs, paths, 0);
BREL_OFFSET(BrelFileDependencyRemoveArgs, dependencies, 16);
BREL_OFFSET(BrelFileDependencyRemoveArgs, tags, 32);
BREL_OFFSET(BrelFileDependencyRemoveArgs, dep_counts, 48);
BREL_OFFSET(BrelFileDependencyRemoveArgs, tag_counts, 64);
BREL_LAYOUT(BrelFileDiffArgs, 64);
BREL_OFFSET(BrelFileDiffArgs, paths, 0);
BREL_OFFSET(BrelFileDiffArgs, source_revision, 16);
BREL_OFFSET(BrelFileDiffArgs, target_revision, 32);
BREL_OFFSET(BrelFileDiffArgs, diff3, 48);
BREL_OFFSET(BrelFileDiffArgs, context_lines, 52);
BREL_OFFSET(BrelFileDiffArgs, ignore_whitespace_eol, 56);
BREL_OFFSET(BrelFileDiffArgs, ignore_whitespace_inline, 57);
BREL_LAYOUT(BrelFileDirtyArgs, 16);
BREL_OFFSET(BrelFileDirtyArgs, paths, 0);
BREL_LAYOUT(BrelFileDirtyCopyArgs, 32);
BREL_OFFSET(BrelFileDirtyCopyArgs, from_path, 0);
BREL_OFFSET(BrelFileDirtyCopyArgs, to_path, 16);
BREL_LAYOUT(BrelFileDirtyMoveArgs, 32);
BREL_OFFSET(BrelFileDirtyMoveArgs, from_path, 0);
BREL_OFFSET(BrelFileDirtyMoveArgs, to_path, 16);
BREL_LAYOUT(BrelFileDumpArgs, 32);
BREL_OFFSET(BrelFileDumpArgs, address, 0);
BREL_OFFSET(BrelFileDumpArgs, path, 16);
BREL_LAYOUT(BrelFileHashArgs, 16);
BREL_OFFSET(BrelFileHashArgs, paths, 0);
BREL_LAYOUT(BrelFileHistoryArgs, 56);
BREL_OFFSET(BrelFileHistoryArgs, path, 0);
BREL_OFFSET(BrelFileHistoryArgs, revision, 16);
BREL_OFFSET(BrelFileHistoryArgs, branch, 32);
BREL_OFFSET(BrelFileHistoryArgs, length, 48);
BREL_OFFSET(BrelFileHistoryArgs, depth, 52);
BREL_LAYOUT(BrelFileInfoArgs, 40);
BREL_OFFSET(BrelFileInfoArgs, paths, 0);
BREL_OFFSET(BrelFileInfoArgs, revision, 16);
BREL_OFFSET(BrelFileInfoArgs, local, 32);
BREL_OFFSET(BrelFileInfoArgs, filtered, 33);
BREL_LAYOUT(BrelFileMetadataClearArgs, 16);
BREL_OFFSET(BrelFileMetadataClearArgs, path, 0);
BREL_LAYOUT(BrelFileMetadataGetArgs, 48);
BREL_OFFSET(BrelFileMetadataGetArgs, revision, 0);
BREL_OFFSET(BrelFileMetadataGetArgs, path, 16);
BREL_OFFSET(BrelFileMetadataGetArgs, key, 32);
BREL_LAYOUT(BrelFileMetadataListArgs, 32);
BREL_OFFSET(BrelFileMetadataListArgs, path, 0);
BREL_OFFSET(BrelFileMetadataListArgs, revision, 16);
BREL_LAYOUT(BrelFileMetadataSetArgs, 80);
BREL_OFFSET(BrelFileMetadataSetArgs, paths, 0);
BREL_OFFSET(BrelFileMetadataSetArgs, keys, 16);
BREL_OFFSET(BrelFileMetadataSetArgs, values, 32);
BREL_OFFSET(BrelFileMetadataSetArgs, formats, 48);
BREL_OFFSET(BrelFileMetadataSetArgs, entries, 64);
BREL_LAYOUT(BrelFileObliterateArgs, 32);
BREL_OFFSET(BrelFileObliterateArgs, address, 0);
BREL_OFFSET(BrelFileObliterateArgs, path, 16);
BREL_LAYOUT(BrelFileResetArgs, 40);
BREL_OFFSET(BrelFileResetArgs, paths, 0);
BREL_OFFSET(BrelFileResetArgs, revision, 16);
BREL_OFFSET(BrelFileResetArgs, purge, 32);
BREL_LAYOUT(BrelFileResetToLastMergedArgs, 40);
BREL_OFFSET(BrelFileResetToLastMergedArgs, paths, 0);
BREL_OFFSET(BrelFileResetToLastMergedArgs, branch, 16);
BREL_OFFSET(BrelFileResetToLastMergedArgs, purge, 32);
BREL_LAYOUT(BrelFileStageArgs, 24);
BREL_OFFSET(BrelFileStageArgs, paths, 0);
BREL_OFFSET(BrelFileStageArgs, case_change, 16);
BREL_OFFSET(BrelFileStageArgs, scan, 20);
BREL_LAYOUT(BrelFileStageMergeArgs, 16);
BREL_OFFSET(BrelFileStageMergeArgs, paths, 0);
BREL_LAYOUT(BrelFileStageMoveArgs, 32);
BREL_OFFSET(BrelFileStageMoveArgs, from_path, 0);
BREL_OFFSET(BrelFileStageMoveArgs, to_path, 16);
BREL_LAYOUT(BrelFileUnstageArgs, 16);
BREL_OFFSET(BrelFileUnstageArgs, paths, 0);
BREL_LAYOUT(BrelFileWriteArgs, 64);
BREL_OFFSET(BrelFileWriteArgs, address, 0);
BREL_OFFSET(BrelFileWriteArgs, path, 16);
BREL_OFFSET(BrelFileWriteArgs, revision, 32);
BREL_OFFSET(BrelFileWriteArgs, output, 48);
BREL_LAYOUT(BrelLayerAddArgs, 64);
BREL_OFFSET(BrelLayerAddArgs, target_path, 0);
BREL_OFFSET(BrelLayerAddArgs, source_repository, 16);
BREL_OFFSET(BrelLayerAddArgs, source_path, 32);
BREL_OFFSET(BrelLayerAddArgs, metadata, 48);
BREL_LAYOUT(BrelLayerRemoveArgs, 40);
BREL_OFFSET(BrelLayerRemoveArgs, target_path, 0);
BREL_OFFSET(BrelLayerRemoveArgs, source_repository, 16);
BREL_OFFSET(BrelLayerRemoveArgs, purge, 32);
BREL_LAYOUT(BrelLinkAddArgs, 72);
BREL_OFFSET(BrelLinkAddArgs, link, 0);
BREL_OFFSET(BrelLinkAddArgs, link_path, 16);
BREL_OFFSET(BrelLinkAddArgs, source_path, 32);
BREL_OFFSET(BrelLinkAddArgs, pin, 48);
BREL_OFFSET(BrelLinkAddArgs, disable_branching, 64);
BREL_LAYOUT(BrelLinkInfoArgs, 16);
BREL_OFFSET(BrelLinkInfoArgs, link_path, 0);
BREL_LAYOUT(BrelLinkRemoveArgs, 16);
BREL_OFFSET(BrelLinkRemoveArgs, link_path, 0);
BREL_LAYOUT(BrelLinkUpdateArgs, 32);
BREL_OFFSET(BrelLinkUpdateArgs, link_path, 0);
BREL_OFFSET(BrelLinkUpdateArgs, pin, 16);
BREL_LAYOUT(BrelLockFileAcquireArgs, 32);
BREL_OFFSET(BrelLockFileAcquireArgs, paths, 0);
BREL_OFFSET(BrelLockFileAcquireArgs, branch, 16);
BREL_LAYOUT(BrelLockFileQueryArgs, 48);
BREL_OFFSET(BrelLockFileQueryArgs, branch, 0);
BREL_OFFSET(BrelLockFileQueryArgs, owner, 16);
BREL_OFFSET(BrelLockFileQueryArgs, path, 32);
BREL_LAYOUT(BrelLockFileReleaseArgs, 64);
BREL_OFFSET(BrelLockFileReleaseArgs, paths, 0);
BREL_OFFSET(BrelLockFileReleaseArgs, branch, 16);
BREL_OFFSET(BrelLockFileReleaseArgs, owner, 32);
BREL_OFFSET(BrelLockFileReleaseArgs, owner_id, 48);
BREL_LAYOUT(BrelLockFileStatusArgs, 32);
BREL_OFFSET(BrelLockFileStatusArgs, paths, 0);
BREL_OFFSET(BrelLockFileStatusArgs, branch, 16);
BREL_LAYOUT(BrelRepositoryCloneArgs, 176);
BREL_OFFSET(BrelRepositoryCloneArgs, repository_url, 0);
BREL_OFFSET(BrelRepositoryCloneArgs, revision, 16);
BREL_OFFSET(BrelRepositoryCloneArgs, view, 32);
BREL_OFFSET(BrelRepositoryCloneArgs, bare, 48);
BREL_OFFSET(BrelRepositoryCloneArgs, direct_file_write, 49);
BREL_OFFSET(BrelRepositoryCloneArgs, vfs, 52);
BREL_OFFSET(BrelRepositoryCloneArgs, layer, 56);
BREL_OFFSET(BrelRepositoryCloneArgs, layer_metadata, 72);
BREL_OFFSET(BrelRepositoryCloneArgs, prefetch, 88);
BREL_OFFSET(BrelRepositoryCloneArgs, use_shared_store, 104);
BREL_OFFSET(BrelRepositoryCloneArgs, shared_store_path, 112);
BREL_OFFSET(BrelRepositoryCloneArgs, no_tracking, 128);
BREL_OFFSET(BrelRepositoryCloneArgs, root_files, 136);
BREL_OFFSET(BrelRepositoryCloneArgs, dependency_tags, 152);
BREL_OFFSET(BrelRepositoryCloneArgs, dependency_recursive, 168);
BREL_OFFSET(BrelRepositoryCloneArgs, dependency_depth_limit, 172);
BREL_LAYOUT(BrelRepositoryConfigGetArgs, 16);
BREL_OFFSET(BrelRepositoryConfigGetArgs, key, 0);
BREL_LAYOUT(BrelRepositoryCreateArgs, 72);
BREL_OFFSET(BrelRepositoryCreateArgs, repository_url, 0);
BREL_OFFSET(BrelRepositoryCreateArgs, description, 16);
BREL_OFFSET(BrelRepositoryCreateArgs, id, 32);
BREL_OFFSET(BrelRepositoryCreateArgs, vfs, 48);
BREL_OFFSET(BrelRepositoryCreateArgs, use_shared_store, 52);
BREL_OFFSET(BrelRepositoryCreateArgs, shared_store_path, 56);
BREL_LAYOUT(BrelRepositoryDumpArgs, 40);
BREL_OFFSET(BrelRepositoryDumpArgs, revision, 0);
BREL_OFFSET(BrelRepositoryDumpArgs, path, 16);
BREL_OFFSET(BrelRepositoryDumpArgs, max_depth, 32);
BREL_LAYOUT(BrelRepositoryInfoArgs, 16);
BREL_OFFSET(BrelRepositoryInfoArgs, repository_url, 0);
BREL_LAYOUT(BrelRepositoryListArgs, 16);
BREL_OFFSET(BrelRepositoryListArgs, url, 0);
BREL_LAYOUT(BrelRepositoryMetadataClearArgs, 16);
BREL_OFFSET(BrelRepositoryMetadataClearArgs, keys, 0);
BREL_LAYOUT(BrelRepositoryMetadataGetArgs, 16);
BREL_OFFSET(BrelRepositoryMetadataGetArgs, key, 0);
BREL_LAYOUT(BrelRepositoryMetadataSetArgs, 48);
BREL_OFFSET(BrelRepositoryMetadataSetArgs, keys, 0);
BREL_OFFSET(BrelRepositoryMetadataSetArgs, values, 16);
BREL_OFFSET(BrelRepositoryMetadataSetArgs, formats, 32);
BREL_LAYOUT(BrelRepositoryStatusArgs, 24);
BREL_OFFSET(BrelRepositoryStatusArgs, staged, 0);
BREL_OFFSET(BrelRepositoryStatusArgs, scan, 1);
BREL_OFFSET(BrelRepositoryStatusArgs, check_dirty, 2);
BREL_OFFSET(BrelRepositoryStatusArgs, reset, 3);
BREL_OFFSET(BrelRepositoryStatusArgs, sync_point, 4);
BREL_OFFSET(BrelRepositoryStatusArgs, revision_only, 5);
BREL_OFFSET(BrelRepositoryStatusArgs, count, 6);
BREL_OFFSET(BrelRepositoryStatusArgs, paths, 8);
BREL_LAYOUT(BrelRepositoryStoreImmutableQueryArgs, 24);
BREL_OFFSET(BrelRepositoryStoreImmutableQueryArgs, address, 0);
BREL_OFFSET(BrelRepositoryStoreImmutableQueryArgs, recurse, 16);
BREL_LAYOUT(BrelRepositoryVerifyStateArgs, 24);
BREL_OFFSET(BrelRepositoryVerifyStateArgs, path, 0);
BREL_OFFSET(BrelRepositoryVerifyStateArgs, heal, 16);
BREL_LAYOUT(BrelRevisionAmendArgs, 16);
BREL_OFFSET(BrelRevisionAmendArgs, message, 0);
BREL_LAYOUT(BrelRevisionCommitArgs, 112);
BREL_OFFSET(BrelRevisionCommitArgs, message, 0);
BREL_OFFSET(BrelRevisionCommitArgs, link, 16);
BREL_OFFSET(BrelRevisionCommitArgs, link_paths, 32);
BREL_OFFSET(BrelRevisionCommitArgs, link_messages, 48);
BREL_OFFSET(BrelRevisionCommitArgs, layer, 64);
BREL_OFFSET(BrelRevisionCommitArgs, layer_paths, 80);
BREL_OFFSET(BrelRevisionCommitArgs, layer_messages, 96);
BREL_LAYOUT(BrelRevisionDiffArgs, 48);
BREL_OFFSET(BrelRevisionDiffArgs, revision_source, 0);
BREL_OFFSET(BrelRevisionDiffArgs, revision_target, 16);
BREL_OFFSET(BrelRevisionDiffArgs, paths, 32);
BREL_LAYOUT(BrelRevisionFindArgs, 40);
BREL_OFFSET(BrelRevisionFindArgs, key, 0);
BREL_OFFSET(BrelRevisionFindArgs, value, 16);
BREL_OFFSET(BrelRevisionFindArgs, number, 32);
BREL_LAYOUT(BrelRevisionHistoryArgs, 48);
BREL_OFFSET(BrelRevisionHistoryArgs, revision, 0);
BREL_OFFSET(BrelRevisionHistoryArgs, branch, 16);
BREL_OFFSET(BrelRevisionHistoryArgs, date, 32);
BREL_OFFSET(BrelRevisionHistoryArgs, length, 40);
BREL_OFFSET(BrelRevisionHistoryArgs, only_branch, 44);
BREL_LAYOUT(BrelRevisionInfoArgs, 24);
BREL_OFFSET(BrelRevisionInfoArgs, revision, 0);
BREL_OFFSET(BrelRevisionInfoArgs, delta, 16);
BREL_OFFSET(BrelRevisionInfoArgs, metadata, 17);
BREL_LAYOUT(BrelRevisionMetadataGetArgs, 32);
BREL_OFFSET(BrelRevisionMetadataGetArgs, key, 0);
BREL_OFFSET(BrelRevisionMetadataGetArgs, revision, 16);
BREL_LAYOUT(BrelRevisionMetadataListArgs, 16);
BREL_OFFSET(BrelRevisionMetadataListArgs, revision, 0);
BREL_LAYOUT(BrelRevisionMetadataSetArgs, 48);
BREL_OFFSET(BrelRevisionMetadataSetArgs, keys, 0);
BREL_OFFSET(BrelRevisionMetadataSetArgs, values, 16);
BREL_OFFSET(BrelRevisionMetadataSetArgs, formats, 32);
BREL_LAYOUT(BrelRevisionRestoreArgs, 16);
BREL_OFFSET(BrelRevisionRestoreArgs, message, 0);
BREL_LAYOUT(BrelRevisionRevertArgs, 40);
BREL_OFFSET(BrelRevisionRevertArgs, revision, 0);
BREL_OFFSET(BrelRevisionRevertArgs, message, 16);
BREL_OFFSET(BrelRevisionRevertArgs, no_commit, 32);
BREL_LAYOUT(BrelRevisionRevertResolveArgs, 16);
BREL_OFFSET(BrelRevisionRevertResolveArgs, paths, 0);
BREL_LAYOUT(BrelRevisionRevertResolveMineArgs, 16);
BREL_OFFSET(BrelRevisionRevertResolveMineArgs, paths, 0);
BREL_LAYOUT(BrelRevisionRevertResolveTheirsArgs, 16);
BREL_OFFSET(BrelRevisionRevertResolveTheirsArgs, paths, 0);
BREL_LAYOUT(BrelRevisionRevertRestartArgs, 16);
BREL_OFFSET(BrelRevisionRevertRestartArgs, paths, 0);
BREL_LAYOUT(BrelRevisionRevertUnresolveArgs, 16);
BREL_OFFSET(BrelRevisionRevertUnresolveArgs, paths, 0);
BREL_LAYOUT(BrelRevisionSyncArgs, 64);
BREL_OFFSET(BrelRevisionSyncArgs, revision, 0);
BREL_OFFSET(BrelRevisionSyncArgs, forward_changes, 16);
BREL_OFFSET(BrelRevisionSyncArgs, reset, 17);
BREL_OFFSET(BrelRevisionSyncArgs, root_files, 24);
BREL_OFFSET(BrelRevisionSyncArgs, dependency_tags, 40);
BREL_OFFSET(BrelRevisionSyncArgs, dependency_recursive, 56);
BREL_OFFSET(BrelRevisionSyncArgs, dependency_depth_limit, 60);
BREL_LAYOUT(BrelRevisionTreeAddArgs, 32);
BREL_OFFSET(BrelRevisionTreeAddArgs, batch_id, 0);
BREL_OFFSET(BrelRevisionTreeAddArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeAddArgs, entries, 16);
BREL_LAYOUT(BrelRevisionTreeCloseArgs, 16);
BREL_OFFSET(BrelRevisionTreeCloseArgs, id, 0);
BREL_OFFSET(BrelRevisionTreeCloseArgs, handle, 8);
BREL_LAYOUT(BrelRevisionTreeCommitArgs, 24);
BREL_OFFSET(BrelRevisionTreeCommitArgs, id, 0);
BREL_OFFSET(BrelRevisionTreeCommitArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeCommitArgs, options, 16);
BREL_LAYOUT(BrelRevisionTreeDeleteArgs, 32);
BREL_OFFSET(BrelRevisionTreeDeleteArgs, batch_id, 0);
BREL_OFFSET(BrelRevisionTreeDeleteArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeDeleteArgs, entries, 16);
BREL_LAYOUT(BrelRevisionTreeInfoArgs, 16);
BREL_OFFSET(BrelRevisionTreeInfoArgs, id, 0);
BREL_OFFSET(BrelRevisionTreeInfoArgs, handle, 8);
BREL_LAYOUT(BrelRevisionTreeListChildrenArgs, 24);
BREL_OFFSET(BrelRevisionTreeListChildrenArgs, id, 0);
BREL_OFFSET(BrelRevisionTreeListChildrenArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeListChildrenArgs, parent_node_id, 16);
BREL_LAYOUT(BrelRevisionTreeLoadArgs, 56);
BREL_OFFSET(BrelRevisionTreeLoadArgs, store, 0);
BREL_OFFSET(BrelRevisionTreeLoadArgs, repository, 8);
BREL_OFFSET(BrelRevisionTreeLoadArgs, revision_hash, 24);
BREL_LAYOUT(BrelRevisionTreeMetadataClearArgs, 32);
BREL_OFFSET(BrelRevisionTreeMetadataClearArgs, batch_id, 0);
BREL_OFFSET(BrelRevisionTreeMetadataClearArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeMetadataClearArgs, entries, 16);
BREL_LAYOUT(BrelRevisionTreeMetadataGetArgs, 40);
BREL_OFFSET(BrelRevisionTreeMetadataGetArgs, batch_id, 0);
BREL_OFFSET(BrelRevisionTreeMetadataGetArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeMetadataGetArgs, include_revision, 16);
BREL_OFFSET(BrelRevisionTreeMetadataGetArgs, entries, 24);
BREL_LAYOUT(BrelRevisionTreeMetadataSetArgs, 32);
BREL_OFFSET(BrelRevisionTreeMetadataSetArgs, batch_id, 0);
BREL_OFFSET(BrelRevisionTreeMetadataSetArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeMetadataSetArgs, entries, 16);
BREL_LAYOUT(BrelRevisionTreeModifyArgs, 32);
BREL_OFFSET(BrelRevisionTreeModifyArgs, batch_id, 0);
BREL_OFFSET(BrelRevisionTreeModifyArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeModifyArgs, entries, 16);
BREL_LAYOUT(BrelRevisionTreeMoveArgs, 32);
BREL_OFFSET(BrelRevisionTreeMoveArgs, batch_id, 0);
BREL_OFFSET(BrelRevisionTreeMoveArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeMoveArgs, entries, 16);
BREL_LAYOUT(BrelRevisionTreeNodeInfoArgs, 24);
BREL_OFFSET(BrelRevisionTreeNodeInfoArgs, id, 0);
BREL_OFFSET(BrelRevisionTreeNodeInfoArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeNodeInfoArgs, node_id, 16);
BREL_LAYOUT(BrelRevisionTreeNodePathArgs, 24);
BREL_OFFSET(BrelRevisionTreeNodePathArgs, id, 0);
BREL_OFFSET(BrelRevisionTreeNodePathArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeNodePathArgs, node_id, 16);
BREL_LAYOUT(BrelRevisionTreeResolvePathArgs, 32);
BREL_OFFSET(BrelRevisionTreeResolvePathArgs, id, 0);
BREL_OFFSET(BrelRevisionTreeResolvePathArgs, handle, 8);
BREL_OFFSET(BrelRevisionTreeResolvePathArgs, path, 16);
BREL_LAYOUT(BrelServiceSetExecutableArgs, 16);
BREL_OFFSET(BrelServiceSetExecutableArgs, executable, 0);
BREL_LAYOUT(BrelServiceSetUseAutomaticallyArgs, 1);
BREL_OFFSET(BrelServiceSetUseAutomaticallyArgs, enabled, 0);
BREL_LAYOUT(BrelSharedStoreCreateArgs, 40);
BREL_OFFSET(BrelSharedStoreCreateArgs, remote_url, 0);
BREL_OFFSET(BrelSharedStoreCreateArgs, path, 16);
BREL_OFFSET(BrelSharedStoreCreateArgs, make_default, 32);
BREL_LAYOUT(BrelSharedStoreSetUseAutomaticallyArgs, 1);
BREL_OFFSET(BrelSharedStoreSetUseAutomaticallyArgs, enabled, 0);
BREL_LAYOUT(BrelStorageCloseArgs, 8);
BREL_OFFSET(BrelStorageCloseArgs, handle, 0);
BREL_LAYOUT(BrelStorageCopyArgs, 24);
BREL_OFFSET(BrelStorageCopyArgs, handle, 0);
BREL_OFFSET(BrelStorageCopyArgs, items, 8);
BREL_LAYOUT(BrelStorageFlushArgs, 8);
BREL_OFFSET(BrelStorageFlushArgs, handle, 0);
BREL_LAYOUT(BrelStorageGetArgs, 24);
BREL_OFFSET(BrelStorageGetArgs, handle, 0);
BREL_OFFSET(BrelStorageGetArgs, items, 8);
BREL_LAYOUT(BrelStorageGetFileArgs, 24);
BREL_OFFSET(BrelStorageGetFileArgs, handle, 0);
BREL_OFFSET(BrelStorageGetFileArgs, items, 8);
BREL_LAYOUT(BrelStorageGetFileResolvedArgs, 24);
BREL_OFFSET(BrelStorageGetFileResolvedArgs, handle, 0);
BREL_OFFSET(BrelStorageGetFileResolvedArgs, items, 8);
BREL_LAYOUT(BrelStorageGetMetadataArgs, 24);
BREL_OFFSET(BrelStorageGetMetadataArgs, handle, 0);
BREL_OFFSET(BrelStorageGetMetadataArgs, items, 8);
BREL_LAYOUT(BrelStorageGetResolvedArgs, 24);
BREL_OFFSET(BrelStorageGetResolvedArgs, handle, 0);
BREL_OFFSET(BrelStorageGetResolvedArgs, items, 8);
BREL_LAYOUT(BrelStorageMutableCompareAndSwapArgs, 24);
BREL_OFFSET(BrelStorageMutableCompareAndSwapArgs, handle, 0);
BREL_OFFSET(BrelStorageMutableCompareAndSwapArgs, items, 8);
BREL_LAYOUT(BrelStorageMutableListArgs, 24);
BREL_OFFSET(BrelStorageMutableListArgs, handle, 0);
BREL_OFFSET(BrelStorageMutableListArgs, items, 8);
BREL_LAYOUT(BrelStorageMutableLoadArgs, 24);
BREL_OFFSET(BrelStorageMutableLoadArgs, handle, 0);
BREL_OFFSET(BrelStorageMutableLoadArgs, items, 8);
BREL_LAYOUT(BrelStorageMutableStoreArgs, 24);
BREL_OFFSET(BrelStorageMutableStoreArgs, handle, 0);
BREL_OFFSET(BrelStorageMutableStoreArgs, items, 8);
BREL_LAYOUT(BrelStorageObliterateArgs, 24);
BREL_OFFSET(BrelStorageObliterateArgs, handle, 0);
BREL_OFFSET(BrelStorageObliterateArgs, items, 8);
BREL_LAYOUT(BrelStorageOpenArgs, 64);
BREL_OFFSET(BrelStorageOpenArgs, repository_path, 0);
BREL_OFFSET(BrelStorageOpenArgs, in_memory, 16);
BREL_OFFSET(BrelStorageOpenArgs, remote_config, 24);
BREL_OFFSET(BrelStorageOpenArgs, has_remote_config, 40);
BREL_OFFSET(BrelStorageOpenArgs, skip_verify, 41);
BREL_OFFSET(BrelStorageOpenArgs, cache_target_bytes, 48);
BREL_OFFSET(BrelStorageOpenArgs, cache_target_fragments, 56);
BREL_LAYOUT(BrelStoragePutArgs, 24);
BREL_OFFSET(BrelStoragePutArgs, handle, 0);
BREL_OFFSET(BrelStoragePutArgs, items, 8);
BREL_LAYOUT(BrelStoragePutFileArgs, 24);
BREL_OFFSET(BrelStoragePutFileArgs, handle, 0);
BREL_OFFSET(BrelStoragePutFileArgs, items, 8);
BREL_LAYOUT(BrelStoragePutFileResolvedArgs, 24);
BREL_OFFSET(BrelStoragePutFileResolvedArgs, handle, 0);
BREL_OFFSET(BrelStoragePutFileResolvedArgs, items, 8);
BREL_LAYOUT(BrelStoragePutResolvedArgs, 24);
BREL_OFFSET(BrelStoragePutResolvedArgs, handle, 0);
BREL_OFFSET(BrelStoragePutResolvedArgs, items, 8);
BREL_LAYOUT(BrelStorageUploadArgs, 24);
BREL_OFFSET(BrelStorageUploadArgs, handle, 0);
BREL_OFFSET(BrelStorageUploadArgs, items, 8);
#undef BREL_LAYOUT
#undef BREL_OFFSET
#endif

#endif /* BREL_H */
