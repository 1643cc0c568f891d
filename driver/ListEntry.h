#pragma once
// Doubly linked intrusive list, the kernel's LIST_ENTRY. Callers hold the
// lock that guards the list.

namespace wendrix {

struct ListEntry {
  ListEntry* Flink;
  ListEntry* Blink;
};

inline void InitializeListHead(ListEntry* head) { head->Flink = head->Blink = head; }

inline bool IsListEmpty(const ListEntry* head) { return head->Flink == head; }

inline void InsertTailList(ListEntry* head, ListEntry* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}

// Unlinks an entry that is on a list; its links become NULL.
inline void RemoveEntryList(ListEntry* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  entry->Flink = entry->Blink = nullptr;
}

}  // namespace wendrix
