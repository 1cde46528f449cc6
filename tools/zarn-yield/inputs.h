// Which files a report reads, and in which order.
//
// The arguments are taken in the order given; a directory stands for every
// *.log under it, in natural order (st2 before st10, digit runs compared as
// numbers). With the order by modification time, the whole list is then
// sorted by it, oldest first (the argument order breaks ties). A file
// reached twice (the same device and inode) is read once.
#ifndef ZARN_YIELD_INPUTS_H
#define ZARN_YIELD_INPUTS_H

#include <string>
#include <string_view>
#include <vector>

namespace zarn::yield {

struct Input {
    std::string name;       // as reported; "-" for standard input
    std::string path;       // empty for standard input
    std::string directory;  // the directory it lies in; "-" for standard input
};

struct InputProblems {
    std::vector<std::string> unreadable;  // messages: a directory that cannot be walked
    std::vector<std::string> empty;       // messages: a directory that holds no log
    std::vector<std::string> duplicates;  // messages: a file given again
};

enum class InputOrder { Arguments, ModificationTime };

std::vector<Input> collectInputs(const std::vector<std::string>& arguments, InputOrder order,
                                 InputProblems& problems);

// Natural order: runs of digits compare as numbers.
bool naturalLess(std::string_view a, std::string_view b);

}  // namespace zarn::yield

#endif
