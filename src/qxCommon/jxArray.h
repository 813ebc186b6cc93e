// Container templates of the app base module: NVX_Object root, a growable
// array with range-checked access, a doubly linked list with a count, and the
// sorted string array CStringSort.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include "qxCommon/NVX_String.h"

class NVX_Object {
public:
    virtual ~NVX_Object() = default;
};

template <typename T>
class jxArray : public NVX_Object {
public:
    jxArray() = default;
    ~jxArray() override = default;

    int GetSize() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }
    void RemoveAll() { items_.clear(); }

    // The element, or a default value (null for pointers, empty for strings)
    // for a negative or out-of-range index.
    T GetAt(int index) const
    {
        if (index < 0 || index >= GetSize())
            return T{};
        return items_[static_cast<size_t>(index)];
    }

    // Assigns, or appends when index is negative or past the end.
    void SetAt(int index, const T& value)
    {
        if (index < 0 || index >= GetSize())
            items_.push_back(value);
        else
            items_[static_cast<size_t>(index)] = value;
    }

    int Add(const T& value)
    {
        items_.push_back(value);
        return GetSize() - 1;
    }

    bool RemoveAt(int index)
    {
        if (index < 0 || index >= GetSize())
            return false;
        items_.erase(items_.begin() + index);
        return true;
    }

    // Unchecked access for loops that already tested the range.
    T& operator[](int index) { return items_[static_cast<size_t>(index)]; }
    const T& operator[](int index) const { return items_[static_cast<size_t>(index)]; }

protected:
    std::vector<T> items_;
};

// Doubly linked list; the destructor frees its nodes but never the objects
// the elements may point to.
template <typename T>
class jxList : public NVX_Object {
public:
    struct Node {
        T value;
        Node* prev = nullptr;
        Node* next = nullptr;
    };

    jxList() = default;
    jxList(const jxList&) = delete;
    jxList& operator=(const jxList&) = delete;
    ~jxList() override { RemoveAll(); }

    int GetCount() const { return count_; }
    bool IsEmpty() const { return count_ == 0; }
    Node* GetHead() const { return head_; }
    Node* GetTail() const { return tail_; }

    Node* AddTail(const T& value)
    {
        Node* n = new Node{value, tail_, nullptr};
        if (tail_)
            tail_->next = n;
        else
            head_ = n;
        tail_ = n;
        ++count_;
        return n;
    }

    Node* AddHead(const T& value)
    {
        Node* n = new Node{value, nullptr, head_};
        if (head_)
            head_->prev = n;
        else
            tail_ = n;
        head_ = n;
        ++count_;
        return n;
    }

    // Unlinks and frees the node; returns its value.
    T Remove(Node* n)
    {
        T v = n->value;
        if (n->prev)
            n->prev->next = n->next;
        else
            head_ = n->next;
        if (n->next)
            n->next->prev = n->prev;
        else
            tail_ = n->prev;
        delete n;
        --count_;
        return v;
    }

    T RemoveHead() { return head_ ? Remove(head_) : T{}; }

    Node* Find(const T& value) const
    {
        for (Node* n = head_; n; n = n->next)
            if (n->value == value)
                return n;
        return nullptr;
    }

    void RemoveAll()
    {
        while (head_)
            Remove(head_);
    }

private:
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    int count_ = 0;
};

// Array of strings ordered and searched case-insensitively.
class CStringSort : public jxArray<NVX_String> {
public:
    // Copy of the greatest / smallest element (element 0 when fewer than 2;
    // the first of equal elements wins).
    NVX_String GetMax() const;
    NVX_String GetMin() const;
    // Ascending, stable (equal elements keep their order).
    void Sort();
};
