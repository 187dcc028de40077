#include "update/chunks/ChunkCodec.h"

#include <zstd.h>

#include "platform/Error.h"

namespace duskmere {

struct ChunkDecoder::Context {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ~Context() { ZSTD_freeDCtx(dctx); }
};

ChunkDecoder::ChunkDecoder() : context_(std::make_unique<Context>()) {
  if (context_->dctx == nullptr) throw Error("Out of memory");
}

ChunkDecoder::~ChunkDecoder() = default;

std::string_view ChunkDecoder::Decode(const ChunkObject& object, std::string_view stored) {
  const auto damaged = [&] {
    return DamagedChunk(std::string(kDamagedChunkMessage) + " " + ChunkIdText(object.Id));
  };
  if (stored.size() != object.StoredSize || object.StoredSize > object.Size) throw damaged();
  std::string_view content = stored;
  if (object.StoredSize < object.Size) {
    // One frame that says its own size: the output is bounded by the buffer, so a
    // frame that would grow beyond the named size fails instead of growing.
    if (ZSTD_getFrameContentSize(stored.data(), stored.size()) != object.Size ||
        ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size()) {
      throw damaged();
    }
    if (buffer_.size() < object.Size) buffer_.resize(object.Size);
    const std::size_t n = ZSTD_decompressDCtx(context_->dctx, buffer_.data(), object.Size,
                                              stored.data(), stored.size());
    if (ZSTD_isError(n) || n != object.Size) throw damaged();
    content = std::string_view(buffer_.data(), n);
  }
  if (HashChunk(content.data(), content.size()) != object.Id) throw damaged();
  return content;
}

}  // namespace duskmere
