// Which files a report reads, and in which order.
//
// A directory stands for every *.log under it, in natural order (st2
// before st10, digit runs compared as numbers). A walk follows no link, to
// a directory or to a file: a link beside the stations names a log that
// lies in one of them, and it is counted there, once. A link given as an
// argument is followed, and its log counted under the directory it lies in.
// By default the whole list is then taken by modification time, oldest
// first (a log's last write; the argument order breaks ties); with the
// argument order it stays as given. A file reached twice (the same device
// and inode) is read once. A directory or file that cannot be read, and
// anything that is not a regular file, is named and left out; the rest is
// read.
#ifndef ZARN_YIELD_INPUTS_H
#define ZARN_YIELD_INPUTS_H

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::yield {

struct Input {
    std::string name;       // as reported; "-" for standard input
    std::string path;       // empty for standard input
    std::string directory;  // the directory it lies in; "-" for standard input
    bool walked = false;    // found by a walk: a link there is not followed
};

struct InputProblems {
    std::vector<std::string> unreadable;  // messages: a directory or file that cannot be read or is no file
    std::vector<std::string> empty;       // messages: a directory that holds no log
    std::vector<std::string> duplicates;  // messages: a file given again
};

enum class InputOrder { Arguments, ModificationTime };

// The inputs in the order asked for; other, when given, gets the same
// inputs in the other order.
std::vector<Input> collectInputs(const std::vector<std::string>& arguments, InputOrder order,
                                 InputProblems& problems, std::vector<Input>* other = nullptr);

// Opens an input for reading without waiting on it: a FIFO or a device is
// refused at once (message set) rather than read or waited on. Standard
// input is taken as it is.
std::FILE* openInput(const Input& input, std::string& message);

// Natural order: runs of digits compare as numbers.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace zarn::yield

#endif
