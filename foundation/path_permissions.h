// Permission flags of a path for an account, the path normalisers every stored or
// looked-up path passes through, and recursive folder creation for uploads.
//
// Paths are native POSIX paths; a "\" in a configured or client path is read as "/".
// Tree components are compared with regard to case, as the file system does.
// Lookups never fail: an unknown path yields the flags of its deepest known folder.
#pragma once

#include <cstdint>

#include "foundation/config_model.h"

namespace ornix {

enum PermissionFlag : uint32_t {
  PermFolderDelete = 0x01,
  PermFolderCreate = 0x02,
  PermFolderList = 0x04,
  PermFileDelete = 0x10,
  PermFileWrite = 0x20,
  PermFileRead = 0x40,
  PermFileModify = 0x80,     // only from a system account's access check, with 0x10 and 0x01
};

// What the control panel gives a new home folder and every newly added folder.
constexpr uint32_t kNewFolderPermissions = PermFileRead | PermFolderList;

// Flags of path for account: the system access check when it holds a logon token,
// else its permission tree.
uint32_t getPathPermissions(const Account* account, const char* path);
// Flags of the first length characters of path in tree: those of the deepest folder on
// the way down that carries an entry; 0 for an empty path. The root's entry applies to
// absolute paths ("/" itself is a folder). A "." or ".." component yields 0, so text can
// never borrow the flags of a folder it only names on the way.
uint32_t lookupPathPermissions(int length, const PathPermissionTree* tree, const char* path);
// Creates the missing nodes of the first length characters of path and gives the last
// one flags (replacing an entry's flags); 0, or 1 when length < 1 (nothing done).
int setPathPermissions(PathPermissionTree* tree, const char* path, int length, uint32_t flags);

// Building blocks of setPathPermissions.
int setTreeNodeName(PathTreeNode* node, const char* text);          // 0
PathTreeNode* addTreeNode(PathTreeNode* node);                      // new empty last child
// New entry at the end of the tree's list holding the first length characters of path,
// attached to node.
PathPermissionEntry* addPermissionEntry(PathPermissionTree* tree, PathTreeNode* node, const char* path,
                                        int length, uint32_t flags);

// In place: "\" reads as "/", runs of separators become one, trailing separators go;
// an absolute path (leading blanks and separators holding a separator) keeps exactly
// one leading "/", and "/" alone stays. Returns buffer.
char* normalizeWindowsPath(char* buffer);
// In place, for a client's view of a path: every non-empty result starts with exactly
// one "/"; a lone "/" stays. buffer needs room for one more character. Returns buffer.
char* normalizeClientPath(char* buffer);
// Creates every missing folder of path (normalised), parents first: 0 when all exist
// afterwards, 1 when one could not be created (those made so far stay).
int createDirectoryPath(const char* path);
// Removes the first n characters of text in place (all of them when n >= length).
void dropLeadingChars(char* text, int n);

}  // namespace ornix
