#include "platform/NewFile.h"

#include <string>

#include "platform/Error.h"
#include "platform/File.h"
#include "platform/Platform.h"

namespace duskmere::platform {

void CreateNewFile(std::string_view path, std::string_view content, unsigned mode) {
  WritableFile file;
  int e = file.TryCreate(path, CreateMode::New, mode);
  if (e == 0) {
    e = file.TryWrite(content.data(), content.size());
    if (e == 0) e = file.TrySync();
    if (const int closed = file.TryClose(); e == 0) e = closed;
    if (e != 0) RemoveFile(path);
  }
  if (e != 0) {
    throw SystemError("Cannot create file", NativePath(path), e);
  }
}

}  // namespace duskmere::platform
