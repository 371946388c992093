// The doubly linked list used by every record list: first, last, count and an
// index cache for access by position, rebuilt on demand. Elements carry their
// own prev/next links; the list never allocates elements. Every insertion or
// removal invalidates the cache (cacheCount -1).
#pragma once

#include <vector>

namespace ornix {

template <class T>
struct ListForm {
  T* first = nullptr;
  T* last = nullptr;
  int count = 0;
  std::vector<T*> indexCache;
  int cacheCount = -1;  // -1 when the cache is invalid
};

// Appends element at the end; returns it.
template <class T>
T* listAppend(ListForm<T>& list, T* element) {
  element->next = nullptr;
  element->prev = list.last;
  if (list.last) list.last->next = element; else list.first = element;
  list.last = element;
  ++list.count;
  list.cacheCount = -1;
  return element;
}

// Inserts element at the front; returns it.
template <class T>
T* listInsertFirst(ListForm<T>& list, T* element) {
  element->prev = nullptr;
  element->next = list.first;
  if (list.first) list.first->prev = element; else list.last = element;
  list.first = element;
  ++list.count;
  list.cacheCount = -1;
  return element;
}

// Inserts element after position (which must be in the list); returns it.
template <class T>
T* listInsertAfter(ListForm<T>& list, T* position, T* element) {
  if (position == list.last) return listAppend(list, element);
  element->prev = position;
  element->next = position->next;
  position->next->prev = element;
  position->next = element;
  ++list.count;
  list.cacheCount = -1;
  return element;
}

// Unlinks element (which must be in the list); does not free it.
template <class T>
void listUnlink(ListForm<T>& list, T* element) {
  if (element->prev) element->prev->next = element->next; else list.first = element->next;
  if (element->next) element->next->prev = element->prev; else list.last = element->prev;
  element->prev = element->next = nullptr;
  --list.count;
  list.cacheCount = -1;
}

// The element at index (0-based) through the index cache; nullptr when out of range.
template <class T>
T* listAt(ListForm<T>& list, int index) {
  if (index < 0 || index >= list.count) return nullptr;
  if (list.cacheCount != list.count) {
    list.indexCache.clear();
    for (T* e = list.first; e; e = e->next) list.indexCache.push_back(e);
    list.cacheCount = static_cast<int>(list.indexCache.size());
  }
  return list.indexCache[index];
}

// Empties the list without freeing elements, and drops the index cache.
template <class T>
void listReset(ListForm<T>& list) {
  list.first = list.last = nullptr;
  list.count = 0;
  list.indexCache.clear();
  list.indexCache.shrink_to_fit();
  list.cacheCount = -1;
}

// Unlinks and deletes every element (allocated with new), then resets the list.
template <class T>
void listDeleteAll(ListForm<T>& list) {
  for (T* e = list.first; e;) {
    T* next = e->next;
    delete e;
    e = next;
  }
  listReset(list);
}

}  // namespace ornix
