// TARNOVELL_LINUX_DISKS: the kernel disks the person lets the program see,
// in the order that numbers them. Each name takes the number of its place
// in the list, whether or not its disk is there: a disk that is missing
// leaves its number free rather than handing it to the next, so that a
// script meant for one disk never writes another.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::device::kernel {

struct DiskList {
    // The names as given ("/dev/" taken off), one per place: the place of
    // a name is its number. A name given twice keeps its first place.
    std::vector<std::string> names;
    // What the person should be told about the list, once: names that are
    // no whole disk's kernel name (those see no disk), names of disks that
    // are not there now (their numbers stay free), and a list that is set
    // but empty (it hides every disk).
    std::vector<std::string> notices;

    // The number a disk of kernel name `name` takes; nothing when the list
    // does not name it.
    std::optional<int> place_of(const std::string& name) const;
};

// The list `text` gives (the variable's value). `is_disk` and `is_partition`
// say whether a kernel name is a whole disk there now (/sys/block) or a
// partition (/sys/class/block only).
DiskList ParseDiskList(const std::string& text, bool (*is_disk)(const std::string& name),
                       bool (*is_partition)(const std::string& name));

// The list TARNOVELL_LINUX_DISKS gives on this machine; nothing when the
// variable is not set (every disk is seen, numbered by name).
std::optional<DiskList> ReadDiskList();

}  // namespace platform::device::kernel
