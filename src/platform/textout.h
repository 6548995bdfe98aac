// Text for people on the standard output and error streams. The program's texts are UTF-8; a
// Windows console shows bytes in its own code page, so there they are written as the console's
// wide characters instead. A pipe or a file gets the UTF-8 bytes on every system.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace platform {

enum class TextStream { kOut, kErr };

// Writes `utf8` to the stream whole and flushes it.
void WriteText(TextStream stream, std::string_view utf8);

// An output stream whose text reaches WriteText at each flush (and when it is destroyed).
class TextOut : public std::ostream {
 public:
  explicit TextOut(TextStream stream) : std::ostream(&buffer_), buffer_(stream) {}
  ~TextOut() override { buffer_.pubsync(); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(TextStream stream) : stream_(stream) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    const TextStream stream_;
    std::string pending_;
  };
  Buffer buffer_;
};

}  // namespace platform
