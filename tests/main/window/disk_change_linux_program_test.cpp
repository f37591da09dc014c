// Loop disks attached and detached under a running program on the Linux
// host. The window (a process of its own) lists a blank disk that comes,
// keeps the numbers of the disks it had, and forgets a chosen disk that
// went, so that the blank one that takes its node and number is not
// written in its place; a change while a question waits gets nothing
// written. The command line numbers the disks in the order
// TARNOVELL_LINUX_DISKS names them and says which device each is, and its
// questions say which disk and volumes they mean.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loop_disk.h"
#include "support/program_session.h"
#include "support/test_support.h"

namespace {

using test_support::LoopDisk;
using test_support::ProgramSession;
using test_support::Quote;
using test_support::Sh;
using test_support::TempDir;

std::string NameOf(const std::string& node) { return std::filesystem::path(node).filename().string(); }

// The first MiB of a disk, read past every cache.
std::string FirstMiB(const std::string& node) {
    return test_support::Run("dd if=" + Quote(node) + " bs=1048576 count=1 iflag=direct status=none").output;
}

class DiskChangeLinuxProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = test_support::LoopDevicesMissing(); !missing.empty()) GTEST_SKIP() << missing;
    }
    void TearDown() override {
        disks_.clear();
        claim_.reset();  // only once their devices are gone: a number is not free before
    }

    // Loop numbers for the test's disks, held until the disks are gone.
    const std::vector<std::string>& claim(std::size_t count) { return claim_.emplace(count).nodes(); }

    // A 64 MiB loop disk without a table on `node` (any free one when
    // empty), its first MiB `fill` repeated.
    LoopDisk* make(const std::string& name, const std::string& fill, const std::string& node = "") {
        std::string error;
        auto disk = LoopDisk::Make(images_.file(name), "", error, node);
        EXPECT_TRUE(disk) << error;
        if (!disk) return nullptr;
        if (!fill.empty())
            EXPECT_TRUE(Sh("yes " + Quote(fill) + " | head -c 1048576 | dd of=" + Quote(disk->node()) +
                           " bs=1048576 oflag=direct iflag=fullblock status=none"));
        disks_.push_back(std::move(disk));
        return disks_.back().get();
    }
    void drop(LoopDisk* disk) {
        std::erase_if(disks_, [&](const std::unique_ptr<LoopDisk>& d) { return d.get() == disk; });
    }
    std::vector<std::string> environment(const std::string& disks) const {
        return {"TARNOVELL_HOST", "TARNOVELL_LINUX_DISKS=" + disks, "TARNOVELL_STATE=" + work_.file("state.ini"),
                "QT_QPA_PLATFORM=offscreen", "DISPLAY", "WAYLAND_DISPLAY"};
    }
    std::string command(ProgramSession& window, const std::string& line) {
        window.send(line);
        std::string said;
        EXPECT_TRUE(window.take_until("end\n", said)) << line << ": " << said;
        return said;
    }

    TempDir images_, work_;
    std::optional<test_support::LoopNumberClaim> claim_;  // before the disks: it goes after them
    std::vector<std::unique_ptr<LoopDisk>> disks_;
};

TEST_F(DiskChangeLinuxProgramTest, TheWindowListsDisksThatComeAndForgetsAChosenDiskThatWent) {
    const auto& nodes = claim(2);
    ASSERT_EQ(nodes.size(), 2u) << "no two loop numbers from 200 up are free";
    LoopDisk* old_disk = make("y.img", "Y-DISK", nodes[1]);
    ASSERT_TRUE(old_disk);
    ProgramSession window({WINDOW_CHILD}, environment(NameOf(nodes[0]) + "," + NameOf(nodes[1])));
    std::string said;
    ASSERT_TRUE(window.take_until("ready\n", said)) << said;
    // The disk named first is not there: its number stays free for it.
    EXPECT_EQ(command(window, "rows"), "row DISK 1|Loop y.img|" + nodes[1] + "\nend\n");
    command(window, "select DISK 1");

    // A blank disk comes, named first in the list: it takes the number kept
    // for it and moves no other.
    LoopDisk* blank = make("x.img", "", nodes[0]);
    ASSERT_TRUE(blank);
    std::string rows = command(window, "await " + nodes[0]);
    EXPECT_EQ(rows, "row DISK 0|Loop x.img|" + nodes[0] + "\nrow DISK 1|Loop y.img|" + nodes[1] + "\nend\n");
    EXPECT_EQ(command(window, "selected"), "DISK 1\nend\n");

    // The chosen disk goes, and a disk of unknown bytes takes its node and number.
    drop(old_disk);
    LoopDisk* other = make("z.img", "Z-DISK", nodes[1]);
    ASSERT_TRUE(other);
    rows = command(window, "await Loop z.img");
    EXPECT_EQ(rows, "row DISK 0|Loop x.img|" + nodes[0] + "\nrow DISK 1|Loop z.img|" + nodes[1] + "\nend\n");
    EXPECT_EQ(command(window, "selected"), "none\nend\n");
    const std::string z = FirstMiB(other->node());
    EXPECT_EQ(command(window, "press Disk|Wipe Disk"), "pick a disk/part\nend\n");
    EXPECT_TRUE(FirstMiB(other->node()) == z);
}

TEST_F(DiskChangeLinuxProgramTest, ADiskThatTakesTheChosenOnesPlaceWhileAQuestionWaitsGetsNothingWritten) {
    const auto& nodes = claim(1);
    ASSERT_EQ(nodes.size(), 1u) << "no loop number from 200 up is free";
    LoopDisk* chosen = make("y.img", "Y-DISK", nodes[0]);
    ASSERT_TRUE(chosen);
    struct Case {
        bool window;
        std::string question;
    } cases[] = {{true, "Wipe \\\\.\\PhysicalDrive0? [y/n] "}, {false, "Wipe \\\\.\\PhysicalDrive0? [y/n] "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window ? "window" : "command line");
        LoopDisk* before = chosen ? chosen : make("y.img", "Y-DISK", nodes[0]);
        ASSERT_TRUE(before);
        const std::vector<std::string> argv =
            c.window ? std::vector<std::string>{WINDOW_CHILD}
                     : std::vector<std::string>{TARNOVELL_EXECUTABLE, "-wipe", "\\\\.\\PhysicalDrive0"};
        ProgramSession program(argv, environment(NameOf(nodes[0])));
        std::string said;
        if (c.window) {
            ASSERT_TRUE(program.take_until("ready\n", said)) << said;
            command(program, "select DISK 0");
            program.send("press Disk|Wipe Disk");
        }
        ASSERT_TRUE(program.take_until(c.question, said)) << said;
        EXPECT_NE(said.find("\\\\.\\PhysicalDrive0 is " + nodes[0] + " (Loop y.img, 64 MB)\n"), std::string::npos)
            << said;
        drop(before);
        chosen = nullptr;
        LoopDisk* other = make("z.img", "Z-DISK", nodes[0]);
        ASSERT_TRUE(other);
        const std::string z = FirstMiB(other->node());
        program.send("y");
        if (c.window) {
            ASSERT_TRUE(program.take_until("end\n", said)) << said;
        } else {
            program.close_input();
            int status = 0;
            ASSERT_TRUE(program.wait_for_end(std::chrono::seconds(60), &status));
            said = program.rest();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
        }
        EXPECT_NE(said.find("\\\\.\\PhysicalDrive0 is no longer " + nodes[0] +
                            " (Loop y.img, 64 MB), the disk that was chosen: it is now " + nodes[0] +
                            " (Loop z.img, 64 MB). Nothing was written"),
                  std::string::npos)
            << said;
        EXPECT_TRUE(FirstMiB(other->node()) == z);
        drop(other);
    }
}

// The numbers follow the order of TARNOVELL_LINUX_DISKS, a disk named
// there that is missing keeping its number free, and every line says
// which device it is. What is wrong with the list is said on standard
// error, each thing once.
TEST_F(DiskChangeLinuxProgramTest, ListNumbersTheDisksInTheOrderNamedAndNamesTheirDevices) {
    const test_support::LoopNumberClaim claim(1);
    ASSERT_EQ(claim.nodes().size(), 1u) << "no loop number from 200 up is free";
    const std::string missing = NameOf(claim.nodes()[0]);
    LoopDisk* a = make("a.img", "A-DISK");
    LoopDisk* b = make("b.img", "B-DISK");
    ASSERT_TRUE(a && b);
    const std::string kept = "TARNOVELL_LINUX_DISKS names \"" + missing + "\", which is no disk here now: its number, ";
    const std::string gone = ", stays free for it and goes to no other disk";
    struct Case {
        std::vector<std::string> list;           // what the variable names, in order
        std::vector<std::pair<int, LoopDisk*>> rows;  // the numbers -list gives
        std::vector<std::string> notices;        // said on standard error, each once
    } cases[] = {
        {{a->name(), b->name()}, {{0, a}, {1, b}}, {}},
        {{b->name(), a->name()}, {{0, b}, {1, a}}, {}},
        {{missing, b->name(), a->name()}, {{1, b}, {2, a}}, {kept + "0" + gone}},
        {{a->name(), "/dev/" + missing, missing, "Sd_b!", a->name() + "p1", b->name()},
         {{0, a}, {4, b}},
         {kept + "1" + gone,
          "TARNOVELL_LINUX_DISKS names \"Sd_b!\", which is no kernel disk name (a name in /sys/block, such as sda, "
          "nvme0n1 or loop3): no disk is seen by that name",
          "TARNOVELL_LINUX_DISKS names \"" + a->name() + "p1\", a partition, not a whole disk (its disk is " +
              a->name() + "): no disk is seen by that name"}},
        {{" , "}, {}, {"TARNOVELL_LINUX_DISKS is set but names no disk: every disk is hidden (unset it to see them all)"}},
    };
    for (const Case& c : cases) {
        std::string list, expected, notices;
        for (const std::string& name : c.list) list += (list.empty() ? "" : ",") + name;
        for (const auto& [number, disk] : c.rows)
            expected += "PhysicalDrive" + std::to_string(number) + "\tLoop " + (disk == a ? "a" : "b") +
                        ".img      \t64MB\t" + disk->node() + "\n";
        for (const std::string& notice : c.notices) notices += notice + "\n";
        SCOPED_TRACE(list);
        const std::string errors = work_.file("errors");
        const auto run = test_support::Run("(env -u TARNOVELL_HOST TARNOVELL_LINUX_DISKS=" + Quote(list) +
                                           " TARNOVELL_STATE=" + Quote(work_.file("state.ini")) + " " +
                                           TARNOVELL_EXECUTABLE + " -list </dev/null 2>" + Quote(errors) + ")");
        EXPECT_EQ(run.output, expected + "Done\n");
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(test_support::ReadWholeFile(errors), notices);
    }
}

// "Lock and/or Dismount failed! Abort?" says which disk it is and which of
// its volumes are still mounted; going on, the refusal says which is in use.
// So do a sector write that would take the volume from its table, and a
// restore that could not hold the disk because of it.
TEST_F(DiskChangeLinuxProgramTest, TheQuestionsOfAWriteNameTheDiskAndTheVolumeInUse) {
    if (!test_support::HaveTool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 is not installed (e2fsprogs)";
    test_support::LoopMachine machine;
    LoopDisk* disk = machine.make("disk", "label: dos\n2048,20480,83\n22528,20480,83\n", {2});
    ASSERT_TRUE(disk);
    const std::string folder = machine.mount_folder("disk", 2);
    const std::string before = FirstMiB(disk->node());
    test_support::ProcessInside inside(folder);
    ASSERT_TRUE(inside.ready());
    ProgramSession program({TARNOVELL_EXECUTABLE, "-wipe", "\\\\.\\PhysicalDrive0"}, environment(disk->name()));
    std::string said;
    ASSERT_TRUE(program.take_until("Wipe \\\\.\\PhysicalDrive0? [y/n] ", said)) << said;
    program.send("y");
    ASSERT_TRUE(program.take_until("Abort? [y/n] ", said)) << said;
    const std::string described = disk->node() + " (Loop disk.img, 64 MB)";
    const std::string volume = disk->part(2) + " mounted at " + folder + ", partition 2 of " + described;
    EXPECT_NE(said.find("\\\\.\\PhysicalDrive0 is " + described + "\nmounted: " + volume +
                        "\nLock and/or Dismount failed! Abort? [y/n] "),
              std::string::npos)
        << said;
    program.send("n");
    program.close_input();
    int status = 0;
    ASSERT_TRUE(program.wait_for_end(std::chrono::seconds(60), &status));
    said = program.rest();
    EXPECT_NE(said.find("a volume of \\\\.\\PhysicalDrive0 is still in use: nothing was written (" + volume + ")"),
              std::string::npos)
        << said;
    EXPECT_TRUE(FirstMiB(disk->node()) == before);

    test_support::WriteWholeFile(work_.file("zero.mbr"), std::string(512, '\0'));
    test_support::WriteWholeFile(work_.file("small.img"), std::string(1 << 20, 'R'));
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::string> answers;
        std::string said;
    } cases[] = {
        {"an empty table over the volume's entry",
         {"-mbr", "-restore", work_.file("zero.mbr"), "\\\\.\\PhysicalDrive0"},
         {},
         "a volume of \\\\.\\PhysicalDrive0 is still in use: nothing was written (" + volume + ")"},
        {"a restore before the volume, going on past the lock question",
         {"-image", "-restore", work_.file("small.img"), "\\\\.\\PhysicalDrive0"},
         {"y", "n"},
         "\\\\.\\PhysicalDrive0 is in use by another program: nothing was written (" + volume + ") - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{TARNOVELL_EXECUTABLE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ProgramSession run(argv, environment(disk->name()));
        for (const std::string& answer : c.answers) run.send(answer);
        run.close_input();
        ASSERT_TRUE(run.wait_for_end(std::chrono::seconds(60), &status));
        said = run.rest();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_TRUE(FirstMiB(disk->node()) == before);
    }
}

// A disk named by its Linux node where the program takes its own names is
// refused before anything is asked, with the name the program gives it
// (or that it gives it none).
TEST_F(DiskChangeLinuxProgramTest, ADiskNamedByItsLinuxNodeIsToldTheNameThisProgramGivesIt) {
    LoopDisk* a = make("a.img", "A-DISK");
    LoopDisk* b = make("b.img", "B-DISK");
    ASSERT_TRUE(a && b);
    test_support::WriteWholeFile(work_.file("small.img"), std::string(1 << 20, 'R'));
    auto naming = [](const LoopDisk* disk, const std::string& name) {
        return disk->node() + " is a block device: this program names disks \\\\.\\PhysicalDriveN and volumes "
                              "\\\\.\\X: (tarnovell -list shows which is which); " + disk->node() + " is " + name;
    };
    const std::string unseen = "none of the disks it sees (TARNOVELL_LINUX_DISKS chooses those)";
    struct Case {
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {{"-image", "-backup", a->node(), work_.file("out.img")},
         "could not retrieve source size - " + naming(a, "\\\\.\\PhysicalDrive0")},
        {{"-image", "-restore", work_.file("small.img"), a->node()},
         "could not createfile (dst),5 - " + naming(a, "\\\\.\\PhysicalDrive0")},
        {{"-disk", "\\\\.\\PhysicalDrive0", b->node()}, "could not createfile - " + naming(b, unseen)},
        {{"-disk", b->node(), "\\\\.\\PhysicalDrive0"}, "could not createfile - " + naming(b, unseen)},
    };
    const std::string before_a = FirstMiB(a->node()), before_b = FirstMiB(b->node());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> argv{TARNOVELL_EXECUTABLE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ProgramSession program(argv, environment(a->name()));
        program.close_input();
        int status = 0;
        ASSERT_TRUE(program.wait_for_end(std::chrono::seconds(60), &status));
        const std::string said = program.rest();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
        EXPECT_NE(said.find(c.said + "\n"), std::string::npos) << said;
        EXPECT_EQ(said.find("[y/n]"), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(work_.file("out.img")));
    }
    EXPECT_TRUE(FirstMiB(a->node()) == before_a);
    EXPECT_TRUE(FirstMiB(b->node()) == before_b);
}

}  // namespace
