/*
 * Maps a path to permission flags through an account's tree of named nodes, builds that tree,
 * normalises path text and creates chains of folders on disk. Lookups and inserts both split the
 * path with ComponentWalk and descend the tree one child name at a time. The two normalisers
 * rewrite a buffer in place and share leadingRun to detect an absolute path. createDirectoryPath
 * normalises a copy and then ensures each prefix folder in turn.
 */
#include "foundation/path_permissions.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace ornix {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Length of the leading run of separators and blanks (blanks only before the first
// separator); sets *separator when the run holds one.
size_t leadingRun(const char* text, bool* separator) {
  size_t i = 0;
  *separator = false;
  for (;; ++i) {
    if (isSeparator(text[i])) {
      *separator = true;
    } else if (text[i] != ' ' || *separator) {
      return i;
    }
  }
}

// Walks the non-empty "/"-separated components of the first length characters of path.
class ComponentWalk {
 public:
  // strnlen stops at an earlier terminator, so end_ is the shorter of length and the text, and a
  // length below 1 walks nothing.
  ComponentWalk(const char* path, int length) : path_(path), end_(length > 0 ? strnlen(path, length) : 0) {}
  bool next(std::string_view* component) {
    while (pos_ < end_ && path_[pos_] == '/') ++pos_;
    if (pos_ >= end_) return false;
    size_t start = pos_;
    while (pos_ < end_ && path_[pos_] != '/') ++pos_;
    *component = std::string_view(path_ + start, pos_ - start);
    return true;
  }
  bool absolute() const { return end_ > 0 && path_[0] == '/'; }

 private:
  const char* path_;
  size_t end_;
  size_t pos_ = 0;
};

const PathTreeNode* findChild(const PathTreeNode* node, std::string_view name) {
  for (const PathTreeNode* child = node->children.first; child; child = child->next) {
    if (child->name == name) return child;
  }
  return nullptr;
}

// A folder of that name exists afterwards (any existing file or folder counts).
bool ensureFolder(const std::string& path) {
  if (plat::getFileAttributes(path) != plat::kInvalidFileAttributes) return true;
  if (plat::createDirectory(path)) return true;
  // Another thread or process may have made it meanwhile.
  uint32_t attributes = plat::getFileAttributes(path);
  return attributes != plat::kInvalidFileAttributes && (attributes & plat::kFileAttributeDirectory);
}

}  // namespace

uint32_t getPathPermissions(const Account* account, const char* path) {
  if (!account || !path) return 0;
  if (account->logonToken) return getWindowsPathPermissions(path, account);
  return lookupPathPermissions(static_cast<int>(strlen(path)), &account->tree, path);
}

uint32_t lookupPathPermissions(int length, const PathPermissionTree* tree, const char* path) {
  if (!tree || !path || length < 1) return 0;
  ComponentWalk walk(path, length);
  const PathTreeNode* node = &tree->root;
  uint32_t result = 0;
  if (walk.absolute() && node->entry) result = node->entry->flags;
  std::string_view component;
  while (walk.next(&component)) {
    if (component == "." || component == "..") return 0;
    node = findChild(node, component);
    // A component with no node ends the walk: with inheritFlag set the flags found so far stand,
    // otherwise the path gets none. For example, with an entry on "/a" only, "/a/b/c" gives the
    // flags of "/a" with inheritFlag set and 0 without it.
    if (!node) return tree->inheritFlag ? result : 0;
    if (node->entry) result = node->entry->flags;
  }
  return result;
}

int setPathPermissions(PathPermissionTree* tree, const char* path, int length, uint32_t flags) {
  if (!tree || !path || length < 1) return 1;
  ComponentWalk walk(path, length);
  PathTreeNode* node = &tree->root;
  std::string_view component;
  while (walk.next(&component)) {
    // findChild hands back a child of this writable tree, so dropping const only restores the
    // pointer's real access; an unmatched name becomes a new last child.
    PathTreeNode* child = const_cast<PathTreeNode*>(findChild(node, component));
    if (!child) {
      child = addTreeNode(node);
      child->name.assign(component);
    }
    node = child;
  }
  // A path with no components, such as "/" or "///", leaves node at the root, so the root takes
  // the entry.
  if (node->entry) {
    node->entry->flags = flags;
  } else {
    addPermissionEntry(tree, node, path, length, flags);
  }
  return 0;
}

int setTreeNodeName(PathTreeNode* node, const char* text) {
  node->name = text ? text : "";
  return 0;
}

PathTreeNode* addTreeNode(PathTreeNode* node) {
  return listAppend(node->children, new PathTreeNode);
}

PathPermissionEntry* addPermissionEntry(PathPermissionTree* tree, PathTreeNode* node, const char* path,
                                        int length, uint32_t flags) {
  auto* entry = new PathPermissionEntry;
  entry->path.assign(path, length > 0 ? strnlen(path, length) : 0);
  entry->flags = flags;
  listAppend(tree->entries, entry);
  node->entry = entry;
  return entry;
}

char* normalizeWindowsPath(char* buffer) {
  if (!buffer) return buffer;
  bool absolute = false;
  size_t in = leadingRun(buffer, &absolute);
  size_t out = 0;
  if (absolute) buffer[out++] = '/';
  bool afterSeparator = absolute;
  // Example: " \a\\b\" becomes "/a/b": the leading run marks it absolute, the doubled separator is
  // skipped and the trailing one is cut below.
  for (; buffer[in]; ++in) {
    char c = buffer[in] == '\\' ? '/' : buffer[in];
    if (c == '/') {
      if (afterSeparator) continue;
      afterSeparator = true;
    } else {
      afterSeparator = false;
    }
    buffer[out++] = c;
  }
  size_t keep = absolute ? 1 : 0;  // "/" alone is the root folder
  while (out > keep && buffer[out - 1] == '/') --out;
  buffer[out] = '\0';
  return buffer;
}

char* normalizeClientPath(char* buffer) {
  if (!buffer || !buffer[0]) return buffer;
  bool separator = false;
  size_t in = leadingRun(buffer, &separator);
  // Unlike normalizeWindowsPath, the result always starts with "/" even when the input held no
  // separator, so "a" becomes "/a" and needs the extra byte.
  std::string result = "/";
  for (; buffer[in]; ++in) {
    char c = buffer[in] == '\\' ? '/' : buffer[in];
    if (c == '/' && result.back() == '/') continue;
    result += c;
  }
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  memcpy(buffer, result.c_str(), result.size() + 1);
  return buffer;
}

int createDirectoryPath(const char* path) {
  if (!path) return 1;
  std::string normal(path);
  normalizeWindowsPath(normal.data());
  // normalizeWindowsPath can only shorten the text, so the length is read again from the new
  // terminator.
  normal.resize(strlen(normal.c_str()));
  // Example: for "/x/y" the loop starts at 1 and ensures "/x" at the second "/", and "/x/y" is
  // ensured after the loop.
  size_t start = (!normal.empty() && normal[0] == '/') ? 1 : 0;  // the root needs no creating
  if (start >= normal.size()) return 0;
  for (size_t i = start; i < normal.size(); ++i) {
    if (normal[i] == '/' && !ensureFolder(normal.substr(0, i))) return 1;
  }
  return ensureFolder(normal) ? 0 : 1;
}

void dropLeadingChars(char* text, int n) {
  if (!text || n <= 0) return;
  size_t length = strlen(text);
  if (static_cast<size_t>(n) >= length) {
    text[0] = '\0';
    return;
  }
  memmove(text, text + n, length - n + 1);
}

}  // namespace ornix
