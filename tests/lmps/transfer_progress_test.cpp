/*
 * Checks TTransferProgress, which reports file transfers in one of three modes. ModeFor picks bars
 * for a terminal and tab-separated lines for other descriptors such as a pipe, and it picks
 * silence when either of its two flags is set. A run hands out a slot with Begin, adds bytes with
 * Advance, closes it with End and a verdict, records skipped files with Skip and ends with Finish.
 * BytesMoved reports only advanced bytes. ByteCountText writes sizes in 1024-based units.
 */
#include "client/transfer_progress.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace lm {
namespace {

TEST(TransferProgress, BarsOnATerminalLinesElsewhereNothingWhenQuiet) {
    int master = -1, slave = -1;
    // openpty gives a real terminal at the slave end, while a pipe's write end is not a terminal;
    // that difference separates bars from lines.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_EQ(TTransferProgress::ModeFor(slave, false, false), TTransferProgress::TMode::kBars);
    EXPECT_EQ(TTransferProgress::ModeFor(pipeEnds[1], false, false),
              TTransferProgress::TMode::kLines);
    EXPECT_EQ(TTransferProgress::ModeFor(slave, true, false), TTransferProgress::TMode::kSilent);
    EXPECT_EQ(TTransferProgress::ModeFor(slave, false, true), TTransferProgress::TMode::kSilent);
    // All four descriptors are closed so that repeated runs do not leak ptys or pipes.
    for (const int fd : {master, slave, pipeEnds[0], pipeEnds[1]}) ::close(fd);
}

TEST(TransferProgress, EachModeShowsWhatItPromises) {
    const auto run = [](TTransferProgress::TMode mode) {
        std::ostringstream out;
        // Declares 3 MiB over 3 files; only 2 MiB is advanced, and the third file never shows up.
        TTransferProgress progress(mode, out, 3 * 1024 * 1024, 3);
        const int slot = progress.Begin("media/clip.bin", 2 * 1024 * 1024);
        progress.Advance(slot, 1024 * 1024);
        progress.Advance(slot, 1024 * 1024);
        progress.End(slot, "sent");
        progress.Skip("copy.bin", 1024 * 1024, "registered");
        progress.Finish();
        // The skipped file's 1 MiB is not counted here, so BytesMoved gives 2 MiB and not 3.
        EXPECT_EQ(progress.BytesMoved(), 2 * 1024 * 1024);
        return out.str();
    };
    EXPECT_EQ(run(TTransferProgress::TMode::kLines),
              "sent\tmedia/clip.bin\nregistered\tcopy.bin\n");
    EXPECT_EQ(run(TTransferProgress::TMode::kSilent), "");
    // The final frame: the total bar with every file and byte accounted for, its rate and time.
    const std::string bars = run(TTransferProgress::TMode::kBars);
    // Two of three files are accounted for, the sent one and the skipped one.
    EXPECT_NE(bars.find("total 2/3 files"), std::string::npos) << bars;
    // The full bar at 3.0 MiB of 3.0 MiB shows that the skipped 1 MiB does count toward the total
    // bar, unlike BytesMoved.
    EXPECT_NE(bars.find("[########################] 3.0 MiB/3.0 MiB"), std::string::npos) << bars;
    EXPECT_NE(bars.find("/s  0:00"), std::string::npos) << bars;
    // Bars output must hold the ANSI erase-line sequence, which only a terminal acts on.
    EXPECT_NE(bars.find("\x1b[2K"), std::string::npos);
}

TEST(TransferProgress, ByteCountsReadAsPeopleWriteThem) {
    // Below 1024 a count stays in whole bytes; from KiB up it carries one decimal.
    EXPECT_EQ(ByteCountText(730), "730 B");
    EXPECT_EQ(ByteCountText(12 * 1024), "12.0 KiB");
    EXPECT_EQ(ByteCountText(1.5 * 1024 * 1024), "1.5 MiB");
    EXPECT_EQ(ByteCountText(3.0 * 1024 * 1024 * 1024 * 1024), "3.0 TiB");
}

}  // namespace
}  // namespace lm
