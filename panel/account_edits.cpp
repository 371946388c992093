/*
 * Edits to accounts and to an account's path permissions. Account lookups go through the master
 * domain. Each removal first checks that the element is in the given list before unlinking and
 * deleting it; otherwise it returns 1 and changes nothing. Permissions are held both as entries in
 * tree->entries and as a tree of path components whose nodes point at their entry;
 * removePathPermissions drops both and prunes the nodes that led only to the removed path.
 */
#include "panel/account_edits.h"

#include <cstring>
#include <string_view>

#include "foundation/path_permissions.h"

namespace ornix {

namespace {

// Copies text into a field of size bytes, cut to size - 1 bytes at the last
// whole UTF-8 character, so a cut path never ends in half a character.
void copyCut(char* field, size_t size, const char* text) {
  if (!text) text = "";
  size_t n = strnlen(text, size - 1);
  // Only a cut text is trimmed back. With size 4 and "ab" followed by the two-byte character C3
  // A9, strnlen gives 3 and text[3] is the continuation byte A9, so n falls to 2 and the field
  // holds "ab".
  if (text[n] != '\0') {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text, n);
  field[n] = '\0';
}

template <class T>
bool listHolds(const ListForm<T>& list, const T* element) {
  for (const T* e = list.first; e; e = e->next) {
    if (e == element) return true;
  }
  return false;
}

// The non-empty "/"-separated components of text, as the tree stores them.
class Components {
 public:
  // Empty components are skipped: "//a///b/" yields "a" and then "b".
  explicit Components(std::string_view text) : text_(text) {}
  bool next(std::string_view* component) {
    while (pos_ < text_.size() && text_[pos_] == '/') ++pos_;
    if (pos_ >= text_.size()) return false;
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '/') ++pos_;
    *component = text_.substr(start, pos_ - start);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

PathTreeNode* findChild(PathTreeNode* node, std::string_view name) {
  for (PathTreeNode* child = node->children.first; child; child = child->next) {
    if (child->name == name) return child;
  }
  return nullptr;
}

}  // namespace

int getAccountCount(Domain* domain) {
  Domain* master = masterDomain(domain);
  return master ? master->accounts.count : 0;
}

Account* getAccountAt(Domain* domain, int position) {
  Domain* master = masterDomain(domain);
  return master ? itemAt(&master->accounts, position) : nullptr;
}

int removeAccount(ListForm<Account>* list, Account* account) {
  // An account of another list (a slave's master, say) would corrupt both lists.
  if (!list || !account || !listHolds(*list, account)) return 1;
  listUnlink(*list, account);
  releaseAccount(account);
  delete account;
  return 0;
}

int removeAccountPath(Account* account, const char* path) {
  if (!account || !path) return 1;
  char work[kRemovePathBufferSize];
  copyCut(work, sizeof work, path);
  normalizeWindowsPath(work);
  // The home path's own entry is not removed here; setHomePath replaces it.
  if (std::strcmp(work, account->home) == 0) return 1;
  removePathPermissions(&account->tree, work, static_cast<int>(std::strlen(work)));
  return 0;
}

int setHomePath(Account* account, const char* path, uint32_t flags) {
  if (!account) return 0;
  // The old home's entry is removed first, so the previous home does not keep its entry.
  if (account->home[0]) {
    removePathPermissions(&account->tree, account->home, static_cast<int>(std::strlen(account->home)));
  }
  copyCut(account->home, sizeof account->home, path);
  normalizeWindowsPath(account->home);
  const int length = static_cast<int>(std::strlen(account->home));
  if (length > 0) setPathPermissions(&account->tree, account->home, length, flags);
  return 0;
}

int removePathPermissions(PathPermissionTree* tree, const char* path, int length) {
  if (!tree || !path || length < 1) return 1;
  const std::string_view removed(path, strnlen(path, static_cast<size_t>(length)));
  Components walk(removed);
  PathTreeNode* node = &tree->root;
  PathTreeNode* candidate = nullptr;  // the top of the chain that led only to the removed path
  PathTreeNode* candidateParent = nullptr;
  std::string_view component;
  while (walk.next(&component)) {
    PathTreeNode* child = findChild(node, component);
    if (!child) return 1;
    // A node stays if it branches or carries an entry for another path. Example: removing /a/b/c
    // when /a/b has an entry. Node a becomes the candidate, b is fixed and clears the candidate,
    // and c becomes the candidate under b, so c is deleted after its entry.
    const bool fixed = child->children.count > 1 || (child->entry && child->entry->path != removed);
    if (fixed) {
      candidate = candidateParent = nullptr;
    } else if (!candidate) {
      candidate = child;
      candidateParent = node;
    }
    node = child;
  }
  if (!node->entry || node->entry->path != removed) return 1;
  removePermissionEntry(&tree->entries, node->entry);
  node->entry = nullptr;
  // A node with children below it is kept; only its entry is removed.
  if (node->children.count == 0 && candidate) removeTreeNode(candidateParent, candidate);
  return 0;
}

int removeTreeNode(PathTreeNode* parent, PathTreeNode* node) {
  if (!parent || !node || !listHolds(parent->children, node)) return 1;
  listUnlink(parent->children, node);
  delete node;  // its name and, through its destructor, every node below it
  return 0;
}

int removePermissionEntry(ListForm<PathPermissionEntry>* list, PathPermissionEntry* entry) {
  if (!list || !entry || !listHolds(*list, entry)) return 1;
  listUnlink(*list, entry);
  delete entry;
  return 0;
}

}  // namespace ornix
