// The bytes of a chunk object as the server sends them, checked and decoded: an
// object is stored as it is or as one zstd frame, and is taken only when its
// content has exactly the size and the hash its index names.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "update/chunks/ChunkIndex.h"

namespace duskmere {

// The reason given for an object whose bytes are not the ones its index names.
inline constexpr const char* kDamagedChunkMessage = "chunk damaged";

// Raised for an object whose bytes are not the ones its index names: the server's
// fault, which another server of the same tree may not share.
class DamagedChunk : public Error {
 public:
  using Error::Error;
};

// Decodes objects one after another, reusing its buffer and zstd context. Not to be
// shared between threads.
class ChunkDecoder {
 public:
  ChunkDecoder();
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // The content of object from its stored bytes: exactly StoredSize of them, taken
  // as they are when StoredSize equals Size, else one zstd frame decoding to Size
  // bytes, and in both cases hashing to Id. The view stays valid until the next
  // call. Raises DamagedChunk "chunk damaged <id>" for anything else.
  std::string_view Decode(const ChunkObject& object, std::string_view stored);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::vector<char> buffer_;
};

}  // namespace duskmere
