/* Freeing a tree whose nodes free their children recursively (ops, and
 * values holding values), with a bounded native stack: below a depth the
 * subtrees wait in a list that the outermost call empties. Only the order
 * in which very deep parts are freed changes. */
#pragma once
#include <cstddef>

/* A stack of plain records in the interpreter's own memory: running out
 * of memory while it grows ends in the interpreter's out-of-memory exit,
 * never in a C++ allocation failure. */
template <class T> class vk_stack {
public:
    vk_stack() = default;
    vk_stack(const vk_stack&) = delete;
    vk_stack& operator=(const vk_stack&) = delete;
    ~vk_stack() { Vesk_safesysfree(items_); }
    bool empty() const { return count_ == 0; }
    T& back() { return items_[count_ - 1]; }
    void pop_back() { --count_; }
    void clear() { count_ = 0; }
    T* begin() { return items_; }
    T* end() { return items_ + count_; }
    void push_back(const T& item) {
        if (count_ == room_) {
            room_ = room_ ? room_ * 2 : FIRST_ROOM;
            items_ = static_cast<T*>(Vesk_safesysrealloc(items_, room_ * sizeof(T)));
        }
        items_[count_++] = item;
    }

private:
    static constexpr size_t FIRST_ROOM = 64;
    T* items_ = nullptr;
    size_t count_ = 0;
    size_t room_ = 0;
};

template <class T> class bounded_free_walk {
public:
    explicit bounded_free_walk(int max_depth) : max_depth_(max_depth) {}

    template <class F> void run(T* node, F free_one) {
        if (depth_ >= max_depth_) {
            later_.push_back(node);
            return;
        }
        {
            level g{depth_};
            free_one(node);
        }
        while (depth_ == 0 && !later_.empty()) {
            T* const next = later_.back();
            later_.pop_back();
            level g{depth_};
            free_one(next);
        }
    }

    /* Frees `node` one level down, as run called from inside a free
     * would, when that level is within the bound; false, with nothing
     * done, when run would make it wait. */
    template <class F> bool run_nested(T* node, F free_one) {
        if (depth_ >= max_depth_)
            return false;
        level g{depth_};
        free_one(node);
        return true;
    }

    /* Counts `levels` nested runs at once, each the next one down, when
     * none of them would make its node wait; false, with nothing
     * counted, else. A walk of its own through a tree enters and leaves
     * the levels it goes down and up as those runs would. */
    bool enter(int levels) {
        if (!fits(levels))
            return false;
        depth_ += levels;
        return true;
    }
    void leave(int levels) { depth_ -= levels; }
    /* Whether `levels` nested runs from here would make none of their
     * nodes wait: enter's test, for a walk that leaves them at once. */
    bool fits(int levels) const { return depth_ + levels <= max_depth_; }

private:
    struct level {
        int& depth;
        explicit level(int& d) : depth(d) { ++depth; }
        ~level() { --depth; }
    };
    const int max_depth_;
    int depth_ = 0;
    vk_stack<T*> later_;
};
