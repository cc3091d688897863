/*
 * Writes short lines into temporary directories and checks which files hold them afterwards. Lines
 * go to NAME.log; when the next one would pass the size limit, that file becomes NAME.log.1, older
 * backups move up by one and the one beyond the backup count is dropped. open() has to succeed
 * before lines are kept, and a write after a failed open() is discarded. Several checks read the
 * files while the writer is still alive, so a line has to reach the file before write() returns.
 */
#include "platform/utils/log/rotating_file_writer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace vela::utils::log::test {

namespace {

// The marker text tells a file that cannot be opened from one that is empty.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

TEST(RotatingFileWriter, lists_its_files_and_never_writes_through_a_symbolic_link)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // Five lines of 10 bytes at two per file fill three files, one fewer than the limit of three
    // backups allows. The list must name those that exist, the current file first and then the
    // backups from newest to oldest.
    RotatingFileWriter writer(tmp.path(), "service", /*maxFileSize*/ 20, /*maxBackupCount*/ 3);
    QString error;
    ASSERT_TRUE(writer.open(&error)) << error.toStdString();
    for (const char* line: {"line-0001\n", "line-0002\n", "line-0003\n", "line-0004\n", "line-0005\n"})
        writer.write(Level::info, line);
    EXPECT_EQ(tmp.path(), writer.directory());
    EXPECT_EQ((QStringList{tmp.filePath("service.log"), tmp.filePath("service.log.1"), tmp.filePath("service.log.2")}),
        writer.existingFilePaths());

    // A log file name that points elsewhere is not opened: the other file stays as it was.
    const QString other = tmp.filePath("other.txt");
    QFile file(other);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep\n");
    file.close();
    ASSERT_TRUE(QFile::link(other, tmp.filePath("linked.log")));
    RotatingFileWriter linked(tmp.path(), "linked", 0, 0);
    EXPECT_FALSE(linked.open(&error));
    EXPECT_TRUE(error.contains("Cannot open log file " + tmp.filePath("linked.log"))) << error.toStdString();
    // Without an open file this line is dropped; had the link been followed, it would show up in
    // other.txt.
    linked.write(Level::info, "line\n");
    EXPECT_EQ("keep\n", readFile(other));
}

TEST(RotatingFileWriter, rotates_by_size_and_keeps_the_newest_backups)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // Neither of the two directory levels exists yet, so open() has to create both.
    const QString dir = tmp.filePath("nested/log");
    RotatingFileWriter writer(dir, "service", /*maxFileSize*/ 20, /*maxBackupCount*/ 2);
    QString error;
    ASSERT_TRUE(writer.open(&error)) << error.toStdString();
    EXPECT_EQ(dir + "/service.log", writer.filePath());

    // Lines of 10 bytes: two fit in one file.
    for (const char* line: {"line-0001\n", "line-0002\n", "line-0003\n", "line-0004\n",
        "line-0005\n", "line-0006\n", "line-0007\n"})
    {
        writer.write(Level::info, line);
    }

    // Seven lines split into 1-2, 3-4, 5-6 and 7. With two backups the oldest pair is deleted at
    // the last rotation instead of becoming service.log.3.
    EXPECT_EQ("line-0007\n", readFile(dir + "/service.log"));
    EXPECT_EQ("line-0005\nline-0006\n", readFile(dir + "/service.log.1"));
    EXPECT_EQ("line-0003\nline-0004\n", readFile(dir + "/service.log.2"));
    EXPECT_FALSE(QFile::exists(dir + "/service.log.3"));
}

TEST(RotatingFileWriter, appends_to_existing_file_and_handles_edge_sizes)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    {
        // The block ends the writer's life before the next one opens the same file, as a restart
        // of the service would.
        RotatingFileWriter writer(tmp.path(), "a", 0, 3); //< never rotates
        ASSERT_TRUE(writer.open(nullptr));
        writer.write(Level::info, "first\n");
    }
    {
        RotatingFileWriter writer(tmp.path(), "a", 0, 3);
        ASSERT_TRUE(writer.open(nullptr));
        writer.write(Level::info, "second\n");
    }
    EXPECT_EQ("first\nsecond\n", readFile(tmp.filePath("a.log")));

    // No backups: the file starts again. An oversized line gets a file of its own.
    RotatingFileWriter writer(tmp.path(), "b", 8, 0);
    ASSERT_TRUE(writer.open(nullptr));
    writer.write(Level::info, "1234\n");
    // "1234" takes 5 of the 8 bytes and this line has 29, so the file is emptied first, and with
    // no backups the earlier line is lost. The long line is then written whole, not cut.
    writer.write(Level::info, "a line longer than the limit\n");
    EXPECT_EQ("a line longer than the limit\n", readFile(tmp.filePath("b.log")));
    // The file is already over the limit, so even a short line starts it again.
    writer.write(Level::info, "5678\n");
    EXPECT_EQ("5678\n", readFile(tmp.filePath("b.log")));
    EXPECT_FALSE(QFile::exists(tmp.filePath("b.log.1")));
}

TEST(RotatingFileWriter, reports_a_directory_that_cannot_be_created)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // A plain file in the place of a parent directory makes creation fail whatever the user's
    // rights, so the test also holds when run as root.
    QFile blocker(tmp.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    RotatingFileWriter writer(tmp.filePath("file/log"), "x", 100, 1);
    QString error;
    EXPECT_FALSE(writer.open(&error));
    EXPECT_TRUE(error.contains("Cannot create log directory")) << error.toStdString();
    writer.write(Level::info, "dropped\n"); //< no crash without a file
}

} // namespace vela::utils::log::test
