/* Freeing a tree whose nodes free their children recursively (ops, and
 * values holding values), with a bounded native stack: below a depth the
 * subtrees wait in a list that the outermost call empties. Only the order
 * in which very deep parts are freed changes. */
#pragma once
#include <vector>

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

private:
    struct level {
        int& depth;
        explicit level(int& d) : depth(d) { ++depth; }
        ~level() { --depth; }
    };
    const int max_depth_;
    int depth_ = 0;
    std::vector<T*> later_;
};
