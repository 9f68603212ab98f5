// Transfer callbacks: reply accumulation, caps and upload reads.
#include "net/http_reply.hpp"
#include "runtime/handles.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Calls the callback as libcurl does, with an item size of 1 and the byte count as the number of
// items. The chunk is taken by value because the callback is handed a writable pointer.
std::size_t feed(curl_response_data &response, std::string chunk)
{
    return curl_write_callback_response(chunk.data(), 1, chunk.size(), &response);
}

TEST(WriteCallback, AppendsChunksAndReportsEachSize)
{
    curl_response_data response;
    // After init the buffer already holds an empty, terminated string, so a reply without a body
    // can be read too.
    ASSERT_TRUE(curl_response_init(response, curl_json_reply_cap));
    EXPECT_EQ(response.size, 0u);
    EXPECT_STREQ(response.data.get(), "");

    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(response, "hello"), 5u);
    // Zero is the right answer for an empty chunk, since it equals the size offered; it is a
    // failure only when bytes were offered.
    EXPECT_EQ(feed(response, ""), 0u);
    EXPECT_EQ(feed(response, " world"), 6u);
    EXPECT_EQ(feed(response, "!"), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "read an extra 5 bytes of data\nread an extra 0 bytes of data\n"
              "read an extra 6 bytes of data\nread an extra 1 bytes of data\n");
    EXPECT_EQ(response.size, 12u);
    EXPECT_EQ(response.data.get()[12], '\0');
    EXPECT_STREQ(response.data.get(), "hello world!");
}

TEST(WriteCallback, KeepsZeroBytesInBinaryBodies)
{
    curl_response_data response;
    ASSERT_TRUE(curl_response_init(response, curl_audio_reply_cap));
    testing::internal::CaptureStdout();
    // The length is given because a string built from the literal alone would stop at its first
    // zero.
    feed(response, std::string("\0a\0", 3));
    feed(response, std::string("\0", 1));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(response.size, 4u);
    // Compares five bytes: the four received and the terminator kept after them, which size does
    // not count.
    EXPECT_EQ(std::memcmp(response.data.get(), "\0a\0\0", 5), 0);
}

TEST(WriteCallback, LargeReplyGrowsGeometricallyAndStaysIntact)
{
    curl_response_data response;
    ASSERT_TRUE(curl_response_init(response, curl_audio_reply_cap));
    std::string chunk(16384, '\0');
    testing::internal::CaptureStdout();
    // 640 chunks of 16384 bytes make 10485760 bytes, which must stay within the audio cap. Each
    // chunk is filled with one letter, starting again at 'a' after 26, so a misplaced chunk shows.
    for (int i = 0; i < 640; ++i) {
        std::memset(chunk.data(), 'a' + i % 26, chunk.size());
        ASSERT_EQ(feed(response, chunk), chunk.size());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(response.size, 640u * 16384u);
    // Bounds the spare room: growth by doubling stays below this, with the 2 leaving room for the
    // terminator.
    EXPECT_LT(response.capacity, 2 * response.size + 2);
    for (int i = 0; i < 640; ++i)
        ASSERT_EQ(response.data.get()[i * 16384 + 100], 'a' + i % 26);
    EXPECT_EQ(response.data.get()[response.size], '\0');
}

TEST(WriteCallback, RefusesTheChunkThatPassesTheCap)
{
    curl_response_data response;
    ASSERT_TRUE(curl_response_init(response, 10));
    testing::internal::CaptureStdout();
    // Exactly the cap is still accepted, so the terminator does not count against it.
    EXPECT_EQ(feed(response, "0123456789"), 10u);
    // Returning fewer bytes than were offered is how a write callback makes libcurl abort the
    // transfer.
    EXPECT_EQ(feed(response, "x"), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(response.over_cap);
    // What was received stays valid for its owner.
    EXPECT_EQ(response.size, 10u);
    EXPECT_STREQ(response.data.get(), "0123456789");
}

TEST(ReadCallback, FeedsTheStreamUntilItsEnd)
{
    std::FILE *stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    // Takes over closing the file; the raw pointer stays in use for the calls below.
    file_ptr owned(stream);
    std::fwrite("abcdefg", 1, 7, stream);
    std::rewind(stream);
    curl_file_data upload{stream, 7};
    char buffer[8] = {};
    EXPECT_EQ(curl_read_callback_file(buffer, 1, 4, &upload), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // The room is 2 * 4 = 8 bytes and 3 are left. The result counts bytes, not whole items of 2,
    // or the last byte would be lost.
    EXPECT_EQ(curl_read_callback_file(buffer, 2, 4, &upload), 3u);
    EXPECT_EQ(std::string(buffer, 3), "efg");
    // Zero tells libcurl that the upload is complete.
    EXPECT_EQ(curl_read_callback_file(buffer, 1, 8, &upload), 0u);
}

TEST(ReadCallback, StopsAtTheDeclaredLength)
{
    file_ptr stream(std::tmpfile());
    ASSERT_NE(stream, nullptr);
    // The file goes on for 4 bytes after the declared 7. The buffer could take all 11, so only the
    // declared length keeps "LIST" out of the upload.
    std::fwrite("samplesLIST", 1, 11, stream.get());
    std::rewind(stream.get());
    curl_file_data upload{stream.get(), 7};
    char buffer[16] = {};
    EXPECT_EQ(curl_read_callback_file(buffer, 1, sizeof buffer, &upload), 7u);
    EXPECT_EQ(std::string(buffer, 7), "samples");
    EXPECT_EQ(curl_read_callback_file(buffer, 1, sizeof buffer, &upload), 0u);
}

} // namespace
