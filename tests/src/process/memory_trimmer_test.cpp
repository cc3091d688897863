#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <memory>
#include <vector>

#include "src/process/memory_trimmer.h"

namespace vela::hpm::test {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false; //< the sanitizers bring their own allocator
#else
constexpr bool kGlibcHeap = true;
#endif

} // namespace

TEST(MemoryTrimmer, trims_only_what_is_free_beyond_the_threshold)
{
    if (!kGlibcHeap)
        GTEST_SKIP() << "the heap is not glibc's under a sanitizer";

    MemoryTrimmer trimmer(std::chrono::milliseconds(0), 16 * 1024 * 1024);
    trimmer.trimIfWorthIt(); //< whatever earlier tests left free

    // 64 MB in blocks below the mmap threshold; one in 64 stays, so that the freed ones leave holes
    // of many pages inside the heap that only a trim gives back.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 64 * 1024; ++i)
    {
        blocks.emplace_back(new char[1024]);
        blocks.back()[0] = static_cast<char>(i);
    }
    EXPECT_FALSE(trimmer.trimIfWorthIt()) << "memory in use is not free";

    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        if (i % 64 != 0)
            blocks[i].reset();
    }
    EXPECT_GE(mallinfo2().fordblks, 16u * 1024 * 1024);
    EXPECT_TRUE(trimmer.trimIfWorthIt());
    EXPECT_FALSE(trimmer.trimIfWorthIt()) << "what was trimmed is not trimmed again";

    // Used again and freed again: worth a trim again.
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        if (!blocks[i])
            blocks[i].reset(new char[1024]);
    }
    EXPECT_FALSE(trimmer.trimIfWorthIt());
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        if (i % 64 != 0)
            blocks[i].reset();
    }
    EXPECT_TRUE(trimmer.trimIfWorthIt());
}

TEST(MemoryTrimmer, stops_at_once_with_a_long_interval)
{
    // A destructor that waited for the interval would hang here.
    MemoryTrimmer trimmer(std::chrono::hours(1), 16 * 1024 * 1024);
}

} // namespace vela::hpm::test
