#pragma once

#include <memory>

// Owner of a raw file descriptor kept in a small heap cell: releasing the owner closes the
// descriptor when it is not negative and frees the cell, so every exit path closes lock files.
struct FdCloser {
  void operator()(int* fd) const noexcept;
};

using FdHolder = std::unique_ptr<int, FdCloser>;

// Takes ownership of `fd` (which may be -1 for "unusable").
FdHolder makeFdHolder(int fd);
