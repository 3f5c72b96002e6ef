// The picture feed of velostra-encode: the same pictures in the same order with and without
// its reading thread, the limit, a source's failure in its place, and a reader that never
// touches the picture the caller holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "failure.h"
#include "input/picture_feed.h"

namespace {

// Pictures whose first luma byte is their number; picture `failAt` throws instead.
class NumberedSource : public PictureSource {
public:
    NumberedSource(int64_t count, int64_t failAt = -1) : count_(count), failAt_(failAt) {}
    const SourceFormat &format() const override { return format_; }
    int64_t expected_count() const override { return count_; }
    bool next(Picture &picture) override {
        // The count goes up before the outcome is known, so calls that throw or report the end are
        // counted too. With count 10 and failAt 3, calls 0 to 2 give pictures, the fourth throws,
        // and a fifth would give picture 4. The default failAt of -1 matches no call.
        int64_t number = calls++;
        if (number == failAt_) throw InputError("picture " + std::to_string(number) + " is bad");
        if (number >= count_) return false;
        picture.own_plane(0)[0] = static_cast<uint8_t>(number);
        return true;
    }
    // Atomic because a test polls it while the feed's reading thread may be inside next().
    std::atomic<int64_t> calls{0};

private:
    SourceFormat format_;
    int64_t count_, failAt_;
};

std::vector<int> numbers_of(PictureFeed &feed) {
    // Each number is copied out before the next call, so nothing here relies on a picture staying
    // valid after it.
    std::vector<int> numbers;
    while (const Picture *picture = feed.next()) numbers.push_back(picture->plane[0][0]);
    return numbers;
}

struct FeedCase {
    bool ahead;
    int64_t count, limit;
};

class Feed : public testing::TestWithParam<FeedCase> {};

TEST_P(Feed, HandsOverEachPictureOnceInOrderUpToTheLimit) {
    const FeedCase c = GetParam();
    NumberedSource source(c.count);
    PictureFeed feed(source, 16, 8, 0, c.limit, c.ahead);
    // A negative limit means no limit, and one beyond the source changes nothing: limit 3 of 5
    // gives 3, limit 7 of 2 gives 2, limit 0 gives none.
    int64_t taken = c.limit >= 0 && c.limit < c.count ? c.limit : c.count;
    std::vector<int> expected;
    for (int i = 0; i < taken; i++) expected.push_back(i);
    EXPECT_EQ(numbers_of(feed), expected);
    EXPECT_EQ(feed.next(), nullptr) << "the end stays the end";
    // A limit is never read past: a pipe's picture beyond it belongs to nobody.
    if (c.limit >= 0) {
        // This bounds calls, not pictures: limit 0 must leave the source untouched, while limit 7
        // of 2 leaves room for the call that finds the end.
        EXPECT_LE(source.calls.load(), c.limit);
    }
}

INSTANTIATE_TEST_SUITE_P(AheadAndDirect, Feed,
                         testing::Values(FeedCase{false, 5, -1}, FeedCase{true, 5, -1}, FeedCase{true, 1, -1},
                                         FeedCase{true, 0, -1}, FeedCase{false, 5, 3}, FeedCase{true, 5, 3},
                                         FeedCase{true, 5, 0}, FeedCase{true, 2, 7}));

TEST(FeedFailure, ArrivesAfterThePicturesBeforeItThenTheEnd) {
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "ahead" : "direct");
        NumberedSource source(10, 3);
        PictureFeed feed(source, 16, 8, 0, -1, ahead);
        std::vector<int> numbers;
        try {
            while (const Picture *picture = feed.next()) numbers.push_back(picture->plane[0][0]);
            // Reached only when the loop ends on null instead of the exception.
            ADD_FAILURE() << "the source's failure was lost";
        } catch (const InputError &error) {
            EXPECT_STREQ(error.what(), "picture 3 is bad");
        }
        EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
        if (ahead) {
            // The source would go on with picture 4 if asked again, so the null has to come from
            // the feed.
            EXPECT_EQ(feed.next(), nullptr);
        }
    }
}

bool wait_for_calls(const NumberedSource &source, int64_t calls) {
    // Gives up after 5000 sleeps of at least 1 ms each; the final load then decides the result.
    for (int i = 0; i < 5000 && source.calls.load() < calls; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return source.calls.load() >= calls;
}

TEST(FeedAhead, ReadsOnePictureAheadAndLeavesTheHeldOneAlone) {
    NumberedSource source(100);
    PictureFeed feed(source, 16, 8, 0, -1, true);
    const Picture *first = feed.next();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_for_calls(source, 2)) << "the reader did not read ahead";
    // Time for a wrong third call to show itself; the two expected are the held picture and the
    // one ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(source.calls.load(), 2) << "the reader went on into the held picture's buffer";
    EXPECT_EQ(first->plane[0][0], 0);
    const Picture *second = feed.next();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->plane[0][0], 1);
}

TEST(FeedAhead, LeavingEarlyStopsTheReader) {
    NumberedSource source(1000000);
    {
        // The inner scope destroys the feed before the count is checked, and the source outlives
        // it. A million pictures keep the source's own end from stopping the reader.
        PictureFeed feed(source, 16, 8, 0, -1, true);
        ASSERT_NE(feed.next(), nullptr);
        ASSERT_NE(feed.next(), nullptr);
    }
    EXPECT_LE(source.calls.load(), 4);
}

}  // namespace
