#include "platform/device/linux/disk_list.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "platform/base/ascii.h"
#include "platform/device/linux/sysfs.h"

namespace platform::device::kernel {

namespace {

constexpr const char* kVariable = "TARNOVELL_LINUX_DISKS";

// What a kernel disk is called: lower-case letters and digits, with a dash
// or underscore inside (sda, nvme0n1, mmcblk0, loop3, dm-0).
bool LooksLikeKernelName(const std::string& name) {
    static const std::regex shape("[a-z][a-z0-9_-]*");
    return std::regex_match(name, shape);
}

// The disk a partition's name belongs to (sda1 -> sda, nvme0n1p2 ->
// nvme0n1, loop1p1 -> loop1); "" for a name not shaped like a partition's.
std::string DiskOfPartitionName(const std::string& name) {
    static const std::regex numbered_p("(.*[0-9])p[0-9]+");
    static const std::regex lettered("((?:sd|vd|xvd|hd)[a-z]+)[0-9]+");
    std::smatch m;
    if (std::regex_match(name, m, numbered_p) || std::regex_match(name, m, lettered)) return m[1];
    return "";
}

// Whether /sys/<folder>/<name> is there: the kernel has a block device of that name.
bool KernelHas(const std::string& folder, const std::string& name) {
    std::error_code ignored;
    return LooksLikeKernelName(name) && std::filesystem::exists(folder + name, ignored);
}

}  // namespace

std::optional<int> DiskList::place_of(const std::string& name) const {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) return std::nullopt;
    return static_cast<int>(at - names.begin());
}

DiskList ParseDiskList(const std::string& text, bool (*is_disk)(const std::string& name),
                       bool (*is_partition)(const std::string& name)) {
    DiskList list;
    for (const std::string& item : SplitOn(text, ',')) {
        std::string name = Trim(item);
        if (StartsWith(name, "/dev/")) name = name.substr(5);
        if (name.empty() || list.place_of(name)) continue;
        const std::string place = std::to_string(list.names.size());
        list.names.push_back(name);
        if (is_disk(name)) continue;
        const std::string named = std::string(kVariable) + " names \"" + name + "\", ";
        const std::string disk = DiskOfPartitionName(name);
        if (!LooksLikeKernelName(name))
            list.notices.push_back(named + "which is no kernel disk name (a name in /sys/block, such as sda, nvme0n1 "
                                           "or loop3): no disk is seen by that name");
        else if (is_partition(name) || !disk.empty())
            list.notices.push_back(named + "a partition, not a whole disk" +
                                   (disk.empty() ? "" : " (its disk is " + disk + ")") +
                                   ": no disk is seen by that name");
        else
            list.notices.push_back(named + "which is no disk here now: its number, " + place +
                                   ", stays free for it and goes to no other disk");
    }
    if (list.names.empty())
        list.notices.push_back(std::string(kVariable) +
                               " is set but names no disk: every disk is hidden (unset it to see them all)");
    return list;
}

std::optional<DiskList> ReadDiskList() {
    const char* text = std::getenv(kVariable);
    if (!text) return std::nullopt;
    return ParseDiskList(
        text, [](const std::string& name) { return KernelHas("/sys/block/", name); },
        [](const std::string& name) { return KernelHas("/sys/class/block/", name); });
}

}  // namespace platform::device::kernel
