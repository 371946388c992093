// The model edits only the control panel makes: access by position, the
// account count of the edited domain, and the inverses of adding an account,
// adding a path and setting a path's permissions. Every removal unlinks the
// element, lowers the count and invalidates the list's index cache.
//
// Results: removals 0 = removed, 1 = nothing to remove (nothing changed);
// lookups return nullptr when there is no such element.
// Paths follow the permission tree's rules: "\" reads as "/", components are
// compared with regard to case, as the tree and the file system do.
#pragma once

#include <cstdint>

#include "foundation/config_model.h"
#include "foundation/list_form.h"

namespace ornix {

constexpr int kRemovePathBufferSize = kWideFieldSize;  // 391 characters and the terminator

// The element at position of any model list, or nullptr when position is below 0
// or not below the count; rebuilds the index cache when it is stale.
template <class T>
T* itemAt(ListForm<T>* list, int position) {
  return list ? listAt(*list, position) : nullptr;
}

// The number of custom accounts of the domain's master (the domain itself when
// it is no slave); 0 for no domain.
int getAccountCount(Domain* domain);
// The custom account at position in the master's list, or nullptr.
Account* getAccountAt(Domain* domain, int position);

// Unlinks account from list, releases and frees it: 0. 1 when account is
// nullptr or not an element of list (nothing changed).
int removeAccount(ListForm<Account>* list, Account* account);

// Removes the entry of path (normalised) from the account's tree: 1 (refused,
// nothing changed) when it names the home folder, else 0, also when the tree
// held no entry for it.
int removeAccountPath(Account* account, const char* path);

// Moves the home folder to path (cut to 390 characters, normalised): the old
// home's entry leaves the tree and the new one gets flags, keeping its place
// when the folder was already listed. 0.
int setHomePath(Account* account, const char* path, uint32_t flags);

// Removes the entry of the first length characters of path and the nodes that
// led only to it: 0, or 1 when the tree has no entry for it (unchanged).
int removePathPermissions(PathPermissionTree* tree, const char* path, int length);

// Unlinks node from parent's children and frees it with everything below it:
// 0, or 1 when node is nullptr or no child of parent.
int removeTreeNode(PathTreeNode* parent, PathTreeNode* node);

// Unlinks entry from list and frees it: 0, or 1 when entry is nullptr or not in list.
int removePermissionEntry(ListForm<PathPermissionEntry>* list, PathPermissionEntry* entry);

}  // namespace ornix
