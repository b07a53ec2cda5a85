// The error sets: each a closed list of kinds in a fixed order, Internal last. A kind
// listed by a set keeps its kind, code and message when a failure enters the set; any
// other kind arrives as Internal. Included by traced.h; include that header instead.
#pragma once

#include <string_view>

namespace brel_error_set {

#define BREL_ERROR_SET(Name, ...)                                    \
  struct Name : ErrorSet<Name __VA_OPT__(, ) __VA_ARGS__> {          \
    using ErrorSet::ErrorSet;                                        \
    static constexpr std::string_view set_name = #Name;              \
  }

// Large sets: the same 44 kinds (every kind but InvalidAddress, ServiceUnavailable and
// ShutDown) in orders of their own; FileError and ObliterateError also hold InvalidAddress.
BREL_ERROR_SET(ApiError,
                RepositoryAlreadyExists, RepositoryNotFound, NodeNotFound, LinkNotFound, NotFound,
                FileNotFound, RevisionNotFound, BranchNotFound, BranchAlreadyExists, WriteRequired,
                Oversized, InvalidPath, InvalidNodeHierarchy, InvalidArguments, AddressNotFound,
                PayloadNotFound, AlreadyLinked, LayerNotFound, Disconnected, SlowDown,
                NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported,
                SharedStoreNotFound, Conflict, NothingStaged, BranchAdvanced, LinkPathNotFound,
                NotALink, NotALayer, LockNotFound, LockNotOwned, TokenNotFound,
                IdenticalMetadata, LocalModifications, DeleteCurrent, DeleteDefault, DeleteProtected,
                Divergent, MaxHistorySearchDepth, NotConnected, MissingIdentity);
BREL_ERROR_SET(StateError,
                NodeNotFound, LinkNotFound, NotFound, RevisionNotFound, WriteRequired,
                Oversized, InvalidArguments, InvalidPath, InvalidNodeHierarchy, AddressNotFound,
                Disconnected, Maintenance, NoRemote, NotAuthenticated, NotAuthorized,
                NotConnected, NotSupported, PayloadNotFound, SlowDown, AlreadyLinked,
                BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(CommitError,
                NothingStaged, BranchAdvanced, Conflict, MissingIdentity, NotFound,
                NodeNotFound, LinkNotFound, FileNotFound, InvalidArguments, InvalidPath,
                InvalidNodeHierarchy, AddressNotFound, PayloadNotFound, Disconnected, NotConnected,
                Oversized, AlreadyLinked, LayerNotFound, SlowDown, NotAuthorized,
                NotAuthenticated, Maintenance, NoRemote, NotSupported, BranchNotFound,
                BranchAlreadyExists, DeleteCurrent, DeleteDefault, DeleteProtected, Divergent,
                LocalModifications, MaxHistorySearchDepth, RevisionNotFound, WriteRequired, LinkPathNotFound,
                NotALink, NotALayer, IdenticalMetadata, LockNotFound, LockNotOwned,
                RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound);
BREL_ERROR_SET(BranchError,
                BranchNotFound, BranchAlreadyExists, DeleteProtected, DeleteCurrent, DeleteDefault,
                Divergent, MaxHistorySearchDepth, NodeNotFound, LinkNotFound, NotFound,
                FileNotFound, RevisionNotFound, LayerNotFound, WriteRequired, Oversized,
                InvalidPath, InvalidArguments, InvalidNodeHierarchy, AddressNotFound, PayloadNotFound,
                Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance,
                NoRemote, NotSupported, NotConnected, AlreadyLinked, BranchAdvanced,
                Conflict, IdenticalMetadata, LinkPathNotFound, LocalModifications, LockNotFound,
                LockNotOwned, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(MergeError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                BranchNotFound, BranchAlreadyExists, WriteRequired, Oversized, InvalidPath,
                InvalidNodeHierarchy, AddressNotFound, PayloadNotFound, Disconnected, NotConnected,
                NothingStaged, BranchAdvanced, Conflict, InvalidArguments, AlreadyLinked,
                LayerNotFound, SlowDown, NotAuthorized, NotAuthenticated, Maintenance,
                NoRemote, NotSupported, LinkPathNotFound, NotALink, NotALayer,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, LocalModifications,
                MaxHistorySearchDepth, IdenticalMetadata, LockNotFound, LockNotOwned, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(RevertError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                BranchNotFound, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy,
                AddressNotFound, PayloadNotFound, Disconnected, NothingStaged, BranchAdvanced,
                Conflict, InvalidArguments, AlreadyLinked, LayerNotFound, SlowDown,
                NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported,
                LinkPathNotFound, NotALink, NotALayer, BranchAlreadyExists, NotConnected,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, LocalModifications,
                MaxHistorySearchDepth, IdenticalMetadata, LockNotFound, LockNotOwned, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(LinkError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                BranchNotFound, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy,
                AddressNotFound, PayloadNotFound, Disconnected, NothingStaged, BranchAdvanced,
                Conflict, InvalidArguments, AlreadyLinked, LayerNotFound, SlowDown,
                NotAuthorized, NotAuthenticated, Maintenance, NoRemote, NotSupported,
                LinkPathNotFound, NotALink, NotALayer, BranchAlreadyExists, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LocalModifications,
                LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotConnected, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(LayerError,
                AlreadyLinked, LayerNotFound, LocalModifications, InvalidArguments, Disconnected,
                SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NotFound,
                NoRemote, NotSupported, WriteRequired, AddressNotFound, BranchAdvanced,
                BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent, DeleteDefault,
                DeleteProtected, Divergent, FileNotFound, IdenticalMetadata, InvalidNodeHierarchy,
                InvalidPath, LinkNotFound, LinkPathNotFound, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NodeNotFound, NotALayer, NotALink, NotConnected,
                NothingStaged, Oversized, PayloadNotFound, RepositoryAlreadyExists, RepositoryNotFound,
                RevisionNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(DependencyError,
                FileNotFound, InvalidArguments, NodeNotFound, LinkNotFound, NotFound,
                WriteRequired, Oversized, InvalidPath, AddressNotFound, PayloadNotFound,
                Disconnected, InvalidNodeHierarchy, Maintenance, NoRemote, NotAuthenticated,
                NotAuthorized, NotConnected, NotSupported, RevisionNotFound, SlowDown,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(ResetError,
                InvalidArguments, InvalidPath, RevisionNotFound, BranchNotFound, AddressNotFound,
                InvalidNodeHierarchy, LinkNotFound, NodeNotFound, NotFound, Oversized,
                WriteRequired, Disconnected, Maintenance, NoRemote, NotAuthenticated,
                NotAuthorized, NotConnected, NotSupported, PayloadNotFound, SlowDown,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(DirtyError,
                AddressNotFound, InvalidArguments, InvalidNodeHierarchy, InvalidPath, LinkNotFound,
                NodeNotFound, NotFound, Oversized, RevisionNotFound, WriteRequired,
                Disconnected, Maintenance, NoRemote, NotAuthenticated, NotAuthorized,
                NotConnected, NotSupported, PayloadNotFound, SlowDown, AlreadyLinked,
                BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(FileError,
                InvalidArguments, InvalidPath, InvalidAddress, RevisionNotFound, FileNotFound,
                WriteRequired, AddressNotFound, Disconnected, InvalidNodeHierarchy, LinkNotFound,
                Maintenance, NodeNotFound, NoRemote, NotAuthenticated, NotAuthorized,
                NotConnected, NotFound, NotSupported, Oversized, PayloadNotFound,
                SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound,
                Conflict, DeleteCurrent, DeleteDefault, DeleteProtected, Divergent,
                IdenticalMetadata, LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound,
                LockNotOwned, MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged,
                RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(ObliterateError,
                InvalidArguments, InvalidPath, InvalidAddress, FileNotFound, AddressNotFound,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Disconnected, Divergent,
                IdenticalMetadata, InvalidNodeHierarchy, LayerNotFound, LinkNotFound, LinkPathNotFound,
                LocalModifications, LockNotFound, LockNotOwned, Maintenance, MaxHistorySearchDepth,
                NodeNotFound, NoRemote, NotALayer, NotALink, NotAuthenticated,
                NotAuthorized, NotConnected, NotFound, NothingStaged, NotSupported,
                Oversized, PayloadNotFound, RepositoryAlreadyExists, RepositoryNotFound, RevisionNotFound,
                SharedStoreNotFound, SlowDown, TokenNotFound, WriteRequired, MissingIdentity);
BREL_ERROR_SET(OperationError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                WriteRequired, Oversized, InvalidArguments, InvalidPath, InvalidNodeHierarchy,
                AddressNotFound, PayloadNotFound, AlreadyLinked, LayerNotFound, Disconnected,
                SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NoRemote,
                NotSupported, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth,
                NotALayer, NotALink, NotConnected, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(MetadataError,
                InvalidArguments, FileNotFound, Oversized, NodeNotFound, LinkNotFound,
                NotFound, WriteRequired, InvalidPath, AddressNotFound, PayloadNotFound,
                Disconnected, InvalidNodeHierarchy, RevisionNotFound, Maintenance, NoRemote,
                NotAuthenticated, NotAuthorized, NotConnected, NotSupported, SlowDown,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(AmendError,
                IdenticalMetadata, AddressNotFound, AlreadyLinked, BranchAdvanced, BranchAlreadyExists,
                BranchNotFound, Conflict, DeleteCurrent, DeleteDefault, DeleteProtected,
                Disconnected, Divergent, FileNotFound, InvalidArguments, InvalidNodeHierarchy,
                InvalidPath, LayerNotFound, LinkNotFound, LinkPathNotFound, LocalModifications,
                LockNotFound, LockNotOwned, Maintenance, MaxHistorySearchDepth, NodeNotFound,
                NoRemote, NotALayer, NotALink, NotAuthenticated, NotAuthorized,
                NotConnected, NotFound, NothingStaged, NotSupported, Oversized,
                PayloadNotFound, RepositoryAlreadyExists, RepositoryNotFound, RevisionNotFound, SharedStoreNotFound,
                SlowDown, TokenNotFound, WriteRequired, MissingIdentity);
BREL_ERROR_SET(BranchCreateError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                BranchNotFound, BranchAlreadyExists, WriteRequired, Oversized, InvalidPath,
                InvalidNodeHierarchy, InvalidArguments, AddressNotFound, PayloadNotFound, AlreadyLinked,
                LayerNotFound, Disconnected, NoRemote, NotAuthenticated, NotAuthorized,
                NotSupported, SlowDown, Maintenance, BranchAdvanced, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth,
                NotALayer, NotALink, NotConnected, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(BranchInfoError,
                NotFound, AddressNotFound, AlreadyLinked, BranchAdvanced, BranchAlreadyExists,
                BranchNotFound, Conflict, DeleteCurrent, DeleteDefault, DeleteProtected,
                Disconnected, Divergent, FileNotFound, IdenticalMetadata, InvalidArguments,
                InvalidNodeHierarchy, InvalidPath, LayerNotFound, LinkNotFound, LinkPathNotFound,
                LocalModifications, LockNotFound, LockNotOwned, Maintenance, MaxHistorySearchDepth,
                NodeNotFound, NoRemote, NotALayer, NotALink, NotAuthenticated,
                NotAuthorized, NotConnected, NothingStaged, NotSupported, Oversized,
                PayloadNotFound, RepositoryAlreadyExists, RepositoryNotFound, RevisionNotFound, SharedStoreNotFound,
                SlowDown, TokenNotFound, WriteRequired, MissingIdentity);
BREL_ERROR_SET(BranchResetError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                BranchNotFound, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy,
                AddressNotFound, PayloadNotFound, Disconnected, NoRemote, LocalModifications,
                NotAuthenticated, NotAuthorized, SlowDown, Maintenance, InvalidArguments,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LayerNotFound,
                LinkPathNotFound, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotALayer,
                NotALink, NotConnected, NothingStaged, NotSupported, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(CloneError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                BranchNotFound, WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy,
                AddressNotFound, PayloadNotFound, Disconnected, SlowDown, NotAuthorized,
                NotAuthenticated, Maintenance, NoRemote, NotSupported, AlreadyLinked,
                LayerNotFound, InvalidArguments, BranchAdvanced, BranchAlreadyExists, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth,
                NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound,
                SharedStoreNotFound, TokenNotFound, NotConnected, MissingIdentity);
BREL_ERROR_SET(FileDumpError,
                AddressNotFound, Disconnected, InvalidArguments, InvalidNodeHierarchy, InvalidPath,
                LinkNotFound, Maintenance, NodeNotFound, NoRemote, NotAuthenticated,
                NotAuthorized, NotConnected, NotFound, NotSupported, Oversized,
                PayloadNotFound, RevisionNotFound, SlowDown, WriteRequired, AlreadyLinked,
                BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LayerNotFound,
                LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth,
                NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists, RepositoryNotFound,
                SharedStoreNotFound, TokenNotFound, FileNotFound, MissingIdentity);
BREL_ERROR_SET(FileHistoryError,
                InvalidArguments, InvalidPath, FileNotFound, RevisionNotFound, BranchNotFound,
                AddressNotFound, Disconnected, InvalidNodeHierarchy, LinkNotFound, NodeNotFound,
                NotFound, Oversized, PayloadNotFound, WriteRequired, Maintenance,
                NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotSupported,
                SlowDown, AlreadyLinked, BranchAdvanced, BranchAlreadyExists, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(FileInfoError,
                InvalidArguments, InvalidPath, RevisionNotFound, FileNotFound, AddressNotFound,
                Disconnected, InvalidNodeHierarchy, LinkNotFound, Maintenance, NodeNotFound,
                NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotFound,
                NotSupported, Oversized, PayloadNotFound, SlowDown, WriteRequired,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(LockError,
                Disconnected, InvalidArguments, SlowDown, NotAuthorized, NotAuthenticated,
                Maintenance, NotFound, NoRemote, NotSupported, AddressNotFound,
                InvalidNodeHierarchy, InvalidPath, LinkNotFound, NodeNotFound, Oversized,
                RevisionNotFound, WriteRequired, NotConnected, PayloadNotFound, AlreadyLinked,
                BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(LockStatusError,
                Disconnected, InvalidArguments, SlowDown, NotAuthorized, NotAuthenticated,
                Maintenance, NotFound, NoRemote, NotSupported, AddressNotFound,
                InvalidNodeHierarchy, InvalidPath, LinkNotFound, NodeNotFound, NotConnected,
                Oversized, PayloadNotFound, RevisionNotFound, WriteRequired, AlreadyLinked,
                BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(PushError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy, AddressNotFound,
                PayloadNotFound, Disconnected, InvalidArguments, AlreadyLinked, LayerNotFound,
                SlowDown, NotAuthorized, NotAuthenticated, Maintenance, NoRemote,
                NotSupported, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned, MaxHistorySearchDepth,
                NotALayer, NotALink, NotConnected, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(RepositoryCreateError,
                RepositoryAlreadyExists, InvalidPath, Disconnected, NoRemote, NotAuthenticated,
                NotAuthorized, Maintenance, NotFound, NotSupported, Oversized,
                SlowDown, AddressNotFound, AlreadyLinked, BranchAdvanced, BranchAlreadyExists,
                BranchNotFound, Conflict, DeleteCurrent, DeleteDefault, DeleteProtected,
                Divergent, FileNotFound, IdenticalMetadata, InvalidArguments, InvalidNodeHierarchy,
                LayerNotFound, LinkNotFound, LinkPathNotFound, LocalModifications, LockNotFound,
                LockNotOwned, MaxHistorySearchDepth, NodeNotFound, NotALayer, NotALink,
                NotConnected, NothingStaged, PayloadNotFound, RepositoryNotFound, RevisionNotFound,
                SharedStoreNotFound, TokenNotFound, WriteRequired, MissingIdentity);
BREL_ERROR_SET(RestoreError,
                NodeNotFound, LinkNotFound, NotFound, FileNotFound, RevisionNotFound,
                WriteRequired, Oversized, InvalidPath, InvalidNodeHierarchy, AddressNotFound,
                PayloadNotFound, Disconnected, NothingStaged, BranchAdvanced, Conflict,
                InvalidArguments, AlreadyLinked, LayerNotFound, SlowDown, NotAuthorized,
                NotAuthenticated, Maintenance, NoRemote, NotSupported, LinkPathNotFound,
                NotALink, NotALayer, BranchAlreadyExists, BranchNotFound, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata, LocalModifications,
                LockNotFound, LockNotOwned, MaxHistorySearchDepth, NotConnected, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(RevisionDiffError,
                AddressNotFound, InvalidNodeHierarchy, InvalidPath, LinkNotFound, NodeNotFound,
                NotFound, Oversized, RevisionNotFound, WriteRequired, Disconnected,
                InvalidArguments, Maintenance, NoRemote, NotAuthenticated, NotAuthorized,
                NotConnected, NotSupported, PayloadNotFound, SlowDown, AlreadyLinked,
                BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(RevisionHistoryError,
                AddressNotFound, Disconnected, FileNotFound, InvalidArguments, InvalidNodeHierarchy,
                InvalidPath, LinkNotFound, Maintenance, NodeNotFound, NoRemote,
                NotAuthenticated, NotAuthorized, NotConnected, NotFound, NotSupported,
                Oversized, PayloadNotFound, RevisionNotFound, SlowDown, WriteRequired,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(RevisionInfoError,
                AddressNotFound, Disconnected, FileNotFound, InvalidNodeHierarchy, InvalidPath,
                LinkNotFound, NodeNotFound, NotFound, Oversized, PayloadNotFound,
                RevisionNotFound, WriteRequired, InvalidArguments, Maintenance, NoRemote,
                NotAuthenticated, NotAuthorized, NotConnected, NotSupported, SlowDown,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);
BREL_ERROR_SET(SyncError,
                InvalidArguments, WriteRequired, NoRemote, RevisionNotFound, LocalModifications,
                Disconnected, NotAuthenticated, NotAuthorized, SlowDown, Maintenance,
                AlreadyLinked, BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict,
                DeleteCurrent, DeleteDefault, DeleteProtected, Divergent, FileNotFound,
                IdenticalMetadata, InvalidNodeHierarchy, InvalidPath, LayerNotFound, LinkNotFound,
                LinkPathNotFound, LockNotFound, LockNotOwned, MaxHistorySearchDepth, NodeNotFound,
                NotALayer, NotALink, NotFound, NothingStaged, NotSupported,
                RepositoryAlreadyExists, RepositoryNotFound, SharedStoreNotFound, TokenNotFound, AddressNotFound,
                NotConnected, Oversized, PayloadNotFound, MissingIdentity);
BREL_ERROR_SET(UnstageError,
                InvalidArguments, InvalidPath, InvalidNodeHierarchy, LinkNotFound, NodeNotFound,
                NotFound, RevisionNotFound, WriteRequired, AddressNotFound, Oversized,
                Disconnected, Maintenance, NoRemote, NotAuthenticated, NotAuthorized,
                NotConnected, NotSupported, PayloadNotFound, SlowDown, AlreadyLinked,
                BranchAdvanced, BranchAlreadyExists, BranchNotFound, Conflict, DeleteCurrent,
                DeleteDefault, DeleteProtected, Divergent, FileNotFound, IdenticalMetadata,
                LayerNotFound, LinkPathNotFound, LocalModifications, LockNotFound, LockNotOwned,
                MaxHistorySearchDepth, NotALayer, NotALink, NothingStaged, RepositoryAlreadyExists,
                RepositoryNotFound, SharedStoreNotFound, TokenNotFound, MissingIdentity);

// Smaller sets.
BREL_ERROR_SET(TransportError,
                Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance,
                NotFound, AddressNotFound, NoRemote, NotSupported, Oversized);
BREL_ERROR_SET(AuthExchangeError,
                NotAuthenticated, NotAuthorized, Disconnected, SlowDown, Maintenance,
                NotFound, AddressNotFound, NoRemote, NotSupported, Oversized);
BREL_ERROR_SET(AuthUserInfoError,
                Disconnected, NotAuthenticated, NotAuthorized, NoRemote, Maintenance,
                NotFound, AddressNotFound, NotSupported, Oversized, SlowDown);
BREL_ERROR_SET(StoreClientError,
                AddressNotFound, PayloadNotFound, SlowDown, Oversized, NotFound,
                Disconnected, NotAuthorized, NotAuthenticated, Maintenance, NoRemote,
                NotSupported);
BREL_ERROR_SET(AuthLoginError,
                Disconnected, SlowDown, NotAuthorized, NotAuthenticated, Maintenance,
                NotFound, AddressNotFound, NoRemote, NotSupported, Oversized,
                TokenNotFound);
BREL_ERROR_SET(AuthError,
                TokenNotFound, RepositoryNotFound, Disconnected, SlowDown, NotAuthorized,
                NotAuthenticated, Maintenance, NotFound, AddressNotFound, NoRemote,
                NotSupported, Oversized);
BREL_ERROR_SET(LockQueryError,
                Disconnected, InvalidArguments, SlowDown, NotAuthorized, NotAuthenticated,
                Maintenance, NotFound, AddressNotFound, NoRemote, NotSupported,
                InvalidPath, Oversized);
BREL_ERROR_SET(StorageError,
                AddressNotFound, PayloadNotFound, Disconnected, InvalidArguments, Maintenance,
                NoRemote, NotAuthenticated, NotAuthorized, NotConnected, NotFound,
                NotSupported, Oversized, SlowDown);
BREL_ERROR_SET(RemoteStoreError,
                AddressNotFound, PayloadNotFound, NotConnected, Disconnected, SlowDown,
                Oversized, InvalidArguments, Maintenance, NoRemote, NotAuthenticated,
                NotAuthorized, NotFound, NotSupported);
BREL_ERROR_SET(SharedStoreError,
                SharedStoreNotFound, AddressNotFound, Disconnected, InvalidPath, Maintenance,
                NoRemote, NotAuthenticated, NotAuthorized, NotFound, NotSupported,
                Oversized, PayloadNotFound, SlowDown);
BREL_ERROR_SET(InstanceError,
                WriteRequired, NodeNotFound, LinkNotFound, NotFound, FileNotFound,
                Oversized, InvalidPath, AddressNotFound, PayloadNotFound, Disconnected,
                SlowDown, Maintenance, NotConnected, NoRemote, NotAuthenticated,
                NotAuthorized, NotSupported);
BREL_ERROR_SET(MetadataBlockError,
                InvalidArguments, FileNotFound, Oversized, NodeNotFound, LinkNotFound,
                NotFound, WriteRequired, InvalidPath, AddressNotFound, PayloadNotFound,
                Disconnected, SlowDown, Maintenance, NoRemote, NotAuthenticated,
                NotAuthorized, NotConnected, NotSupported);
BREL_ERROR_SET(MetadataRecordError,
                InvalidArguments, Disconnected, NodeNotFound, LinkNotFound, NotFound,
                WriteRequired, Oversized, InvalidPath, AddressNotFound, PayloadNotFound,
                SlowDown, Maintenance, NotConnected, NoRemote, NotAuthenticated,
                NotAuthorized, NotSupported, FileNotFound);
BREL_ERROR_SET(MetadataSetError,
                InvalidArguments, NodeNotFound, LinkNotFound, NotFound, WriteRequired,
                Oversized, InvalidPath, AddressNotFound, PayloadNotFound, Disconnected,
                SlowDown, Maintenance, NotConnected, NoRemote, NotAuthenticated,
                NotAuthorized, NotSupported, FileNotFound);
BREL_ERROR_SET(RevisionTreeLoadError,
                InvalidArguments, AddressNotFound, PayloadNotFound, NotFound);
BREL_ERROR_SET(HandleError,
                InvalidArguments);
BREL_ERROR_SET(ServiceError,
                ServiceUnavailable);
BREL_ERROR_SET(ShutdownError,
                ShutDown);
BREL_ERROR_SET(OpaqueError);
BREL_ERROR_SET(PathError,
                InvalidPath);
BREL_ERROR_SET(UnsupportedError,
                NotSupported);
BREL_ERROR_SET(TokenError,
                TokenNotFound);
BREL_ERROR_SET(FindError,
                SlowDown);
BREL_ERROR_SET(AnchorError,
                InvalidArguments, WriteRequired);
BREL_ERROR_SET(DiffStreamError,
                InvalidArguments, SlowDown);
BREL_ERROR_SET(TreeEditError,
                InvalidArguments, Oversized);

// Names by which some modules know these sets.
using LoginError = AuthLoginError;
using DiffError = DiffStreamError;
using TokenStoreError = TokenError;
using FragmentReadError = UnsupportedError;
using MessageError = OpaqueError;
using HistoryError = RevisionHistoryError;

#undef BREL_ERROR_SET

// Every set, in the order above.
template <class... S>
struct SetList {};
using AllErrorSets = SetList<
    ApiError, StateError, CommitError, BranchError,
    MergeError, RevertError, LinkError, LayerError,
    DependencyError, ResetError, DirtyError, FileError,
    ObliterateError, OperationError, MetadataError, AmendError,
    BranchCreateError, BranchInfoError, BranchResetError, CloneError,
    FileDumpError, FileHistoryError, FileInfoError, LockError,
    LockStatusError, PushError, RepositoryCreateError, RestoreError,
    RevisionDiffError, RevisionHistoryError, RevisionInfoError, SyncError,
    UnstageError, TransportError, AuthExchangeError, AuthUserInfoError,
    StoreClientError, AuthLoginError, AuthError, LockQueryError,
    StorageError, RemoteStoreError, SharedStoreError, InstanceError,
    MetadataBlockError, MetadataRecordError, MetadataSetError, RevisionTreeLoadError,
    HandleError, ServiceError, ShutdownError, OpaqueError,
    PathError, UnsupportedError, TokenError, FindError,
    AnchorError, DiffStreamError, TreeEditError>;

}  // namespace brel_error_set
