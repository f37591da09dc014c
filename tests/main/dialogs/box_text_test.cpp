// How a message box shows a text that names a long path: the path on a
// line of its own, breakable after its separators, and every other text
// as it is. A real box is shown with it, offscreen.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>

#include <string>

#include "main/dialogs/window_reporting.h"
#include "support/test_application.h"
#include "support/test_support.h"

namespace {

const QString kBreak(QChar(0x200B));

// `path` as the box shows it: a break allowed after each separator.
QString Shown(const QString& path) {
    QString shown = path;
    shown.replace("/", "/" + kBreak);
    if (shown.endsWith(kBreak)) shown.chop(1);
    return shown;
}

TEST(BoxText, SetsALongPathOnALineOfItsOwn) {
    const QString path = "/media/someone/backups/2024-05-01/the-whole-system-disk-of-the-office.img";
    const std::string p = path.toStdString();
    struct Case {
        std::string text;
        QString shown;
    } cases[] = {
        {"Overwrite " + p + "?", "Overwrite\n" + Shown(path + "?")},
        {p, Shown(path)},
        {"Source " + p + " and destination \\\\.\\PhysicalDrive1 are the same",
         "Source\n" + Shown(path) + "\nand destination \\\\.\\PhysicalDrive1 are the same"},
        {"first line\nOverwrite " + p + "?", "first line\nOverwrite\n" + Shown(path + "?")},
        // Short paths, device names and texts without a path stay as they are.
        {"Overwrite /tmp/disk.img?", "Overwrite /tmp/disk.img?"},
        {"Wipe \\\\.\\PhysicalDrive2?", "Wipe \\\\.\\PhysicalDrive2?"},
        {"Source (3145728) bigger than destination (2097152)!, Continue?",
         "Source (3145728) bigger than destination (2097152)!, Continue?"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tarnovell::BoxText(c.text), c.shown) << c.text;
}

// Shown in a box, such a question keeps the box within a width a screen
// has room for, where the path whole would not fit on one line.
TEST(BoxText, KeepsABoxNarrowerThanTheWholePath) {
    test_support::TestApplication();
    std::string path = "/media";
    while (path.size() < 400) path += "/a-folder-with-a-long-name";
    QMessageBox box(QMessageBox::Question, "Tarnovell", tarnovell::BoxText("Overwrite " + path + "/disk.img?"),
                    QMessageBox::Yes | QMessageBox::No);
    box.show();
    auto* label = box.findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    // The narrowest the label can be is its longest piece that cannot break.
    EXPECT_LT(label->minimumSizeHint().width(),
              label->fontMetrics().horizontalAdvance(QString::fromStdString(path)) / 4);
    EXPECT_TRUE(label->text().startsWith("Overwrite\n/"));
}

}  // namespace
