// Whole inputs read into memory: the store file for every command (read
// without the store's lock, which a save never needs from a reader: it
// replaces the store by a rename, so an open descriptor reads one whole
// file), and the text of a batch or a merge.
#ifndef ZARN_STORE_TOOL_INPUT_H
#define ZARN_STORE_TOOL_INPUT_H

#include <string>

namespace zarn::storetool {

// "-" names standard input wherever the tool reads a whole input.
constexpr const char* kStandardInput = "-";

// A store path that names something other than a regular file, which no
// load reads (a device or a FIFO would never end).
constexpr int kNotARegularFile = -1;
// A store name that is another user's link, which the library never follows.
constexpr int kForeignLink = -2;

// Every byte of fd up to its end; 0 or errno. A descriptor left
// non-blocking is waited for rather than taken as ended.
int readAll(int fd, std::string* bytes);

// The store's bytes; 0, errno, or kNotARegularFile. Never creates, never
// blocks on a FIFO; "-" reads standard input, whatever it is.
int readStoreBytes(const std::string& path, std::string* bytes);

// A batch's or a merge's text from FILE or "-"; 0 or errno. A read that
// fails is an error, never the end of the input: a directory gives EISDIR,
// and an input that would block is waited for.
int readInputText(const std::string& from, std::string* bytes);

// Why path could not be read, in words, with the path.
std::string readFailure(const std::string& path, int error);

}  // namespace zarn::storetool

#endif
