// Sentences on their way to speech, each its own speak transfer on the loop's curl multi.
#include "services/speech_queue.hpp"
#include "net/http_reply.hpp"
#include "net/transfer.hpp"

#include "console/messages.hpp"

#include <algorithm>
#include <cstdio>

namespace {

using clock_type = std::chrono::steady_clock;

// Speaks queued sentences as parallel transfers that the caller's multi drives. A piece goes from
// waiting to running, then to done, or through retry_wait back to running. speech_queue_start_due
// puts handles on the multi, and the caller takes each finished one off before passing it to
// speech_queue_ended. Audio is not stored here: take_audio passes it straight to the hook. Pieces
// point back at their queue, so the queue must not move while it holds any.
constexpr std::size_t speak_transfers = 2; // at once: never more connections to the speech host

bool take_audio(void *context, const char *bytes, std::size_t size) noexcept
{
    auto &piece = *static_cast<speech_piece_data *>(context);
    const speech_queue_hooks_data &hooks = piece.queue->hooks;
    if (hooks.on_audio(hooks.context, piece.index, bytes, size))
        return true;
    // Remembered on the piece so that speech_queue_ended can tell a lack of memory here from a
    // failure of the service.
    piece.out_of_memory = true;
    return false;
}

// Starts an attempt at the piece; false, with the queue's `why` set, when it cannot. A piece is
// asked for again only before its first byte, so where its audio goes starts clean each time.
bool begin_piece(speech_queue_data &queue, speech_piece_data &piece)
{
    speech_exchange_data &exchange = *piece.exchange;
    // Done once per piece: a retry keeps the request and sink and only begins the transfer again,
    // with a higher attempt number.
    if (!piece.prepared) {
        exchange.sink = {take_audio, &piece};
        if (!dg_speak_prepare(exchange.request, piece.text, *queue.options, *queue.session,
                              &exchange.sink, queue.why))
            return false;
        exchange.request.exchange.cancel = queue.cancel;
        piece.prepared = true;
    }
    if (!curl_transfer_begin(exchange.transfer, exchange.request.exchange, exchange.response,
                             piece.attempt, *queue.session)) {
        failure_append(queue.why, std::move(exchange.transfer.why));
        return false;
    }
    // This is how speech_queue_ended gets from a bare easy handle to its piece. The piece is held
    // by unique_ptr, so the address stays good when the vector grows.
    curl_easy_setopt(exchange.transfer.curl.get(), CURLOPT_PRIVATE, static_cast<void *>(&piece));
    if (curl_multi_add_handle(queue.multi, exchange.transfer.curl.get()) != CURLM_OK) {
        failure_say(queue.why, failure_stream::error, msg::curl_failed,
                    curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    // Set only once the handle is on the multi, because speech_queue_drop_from removes exactly the
    // running ones.
    piece.state = speech_piece_state::running;
    return true;
}

std::size_t transfers_running(const speech_queue_data &queue)
{
    return static_cast<std::size_t>(
        std::count_if(queue.pieces.begin(), queue.pieces.end(), [](const auto &piece) {
            return piece->state == speech_piece_state::running;
        }));
}

} // namespace

void speech_queue_add(speech_queue_data &queue, std::string text)
{
    auto piece = std::make_unique<speech_piece_data>();
    piece->queue = &queue;
    // The index is the piece's position, which holds because pieces are only ever dropped from the
    // end. After five pieces are cut from 3 on, the next one added is 3 again.
    piece->index = queue.pieces.size();
    piece->text = std::move(text);
    piece->exchange = std::make_unique<speech_exchange_data>();
    queue.pieces.push_back(std::move(piece));
}

bool speech_queue_began(const speech_queue_data &queue)
{
    return std::any_of(queue.pieces.begin(), queue.pieces.end(),
                       [](const auto &piece) { return piece->prepared; });
}

std::optional<std::size_t> speech_queue_start_due(speech_queue_data &queue, std::size_t first,
                                                  std::size_t count, clock_type::time_point now)
{
    const std::size_t last = std::min(queue.pieces.size(), first + count);
    for (std::size_t i = first; i < last; ++i) {
        speech_piece_data &piece = *queue.pieces[i];
        const bool due = piece.state == speech_piece_state::waiting ||
                         (piece.state == speech_piece_state::retry_wait && now >= piece.retry_at);
        // Skips rather than stops, so a piece waiting out its retry delay does not hold up the
        // next. The limit counts running pieces of the whole queue, also those before `first`.
        if (!due || transfers_running(queue) >= speak_transfers)
            continue;
        // Pieces started earlier in this pass keep running; the caller drops only from the
        // returned index on.
        if (!begin_piece(queue, piece))
            return i;
    }
    return std::nullopt;
}

speech_piece_end_data speech_queue_ended(speech_queue_data &queue, CURL *easy, CURLcode code)
{
    void *owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    speech_piece_data &piece = *static_cast<speech_piece_data *>(owner);
    speech_exchange_data &exchange = *piece.exchange;
    const curl_result_data result = curl_transfer_end(exchange.transfer, code, *queue.session);
    if (result.outcome == curl_outcome::retry) {
        // The exchange and `prepared` stay as they are, ready for begin_piece to use again.
        ++piece.attempt;
        piece.state = speech_piece_state::retry_wait;
        piece.retry_at = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                 std::chrono::duration<double>(result.delay_s));
        return {piece.index, speech_piece_outcome::retry};
    }
    bool spoken = result.outcome == curl_outcome::done;
    failure_append(queue.why, std::move(exchange.transfer.why));
    if (!spoken && piece.out_of_memory)
        failure_say(queue.why, failure_stream::error, msg::reply_out_of_memory,
                    msg::speech_service);
    // A transfer that is done may still have brought an error reply, so the status and the
    // response decide whether it was spoken.
    if (spoken)
        spoken = dg_speak_conclude(result.status, exchange.response, exchange.response.streamed,
                                   queue.why);
    // A failed transfer counts unless memory ran out here, if dg_speak_unavailable agrees.
    // Otherwise the status decides: an unspoken 503 counts, a 400 does not.
    piece.unavailable = result.outcome == curl_outcome::failed
                            ? !piece.out_of_memory && dg_speak_unavailable(exchange.response)
                            : !spoken && result.status >= 500;
    piece.state = speech_piece_state::done; // off the multi already, whatever came of it
    // Must come after the last use of `exchange`, which refers into what is freed here.
    piece.exchange.reset();
    return {piece.index, spoken ? speech_piece_outcome::spoken : speech_piece_outcome::failed};
}

std::size_t speech_queue_requested_end(const speech_queue_data &queue, std::size_t first)
{
    // Passes over running and done pieces: for done, running, waiting from 0 the result is 2.
    while (first < queue.pieces.size() &&
           queue.pieces[first]->state != speech_piece_state::waiting &&
           queue.pieces[first]->state != speech_piece_state::retry_wait)
        ++first;
    return first;
}

void speech_queue_drop_from(speech_queue_data &queue, std::size_t first)
{
    for (std::size_t i = first; i < queue.pieces.size(); ++i) {
        // The handle must leave the multi before the resize destroys its piece. The state check
        // also keeps away from done pieces, whose exchange is null.
        if (queue.pieces[i]->state == speech_piece_state::running)
            curl_multi_remove_handle(queue.multi, queue.pieces[i]->exchange->transfer.curl.get());
    }
    // Without the min, a `first` beyond the end would grow the vector with null pieces.
    queue.pieces.resize(std::min(first, queue.pieces.size()));
}

bool speech_queue_pending(const speech_queue_data &queue)
{
    // A failed piece is done as well, so false does not mean that everything was spoken.
    return std::any_of(queue.pieces.begin(), queue.pieces.end(),
                       [](const auto &piece) { return piece->state != speech_piece_state::done; });
}

std::optional<clock_type::time_point> speech_queue_retry_at(const speech_queue_data &queue)
{
    std::optional<clock_type::time_point> soonest;
    for (const auto &piece : queue.pieces) {
        // The time may already have passed, as when the transfer limit kept a due piece from
        // starting.
        if (piece->state == speech_piece_state::retry_wait)
            soonest = soonest ? std::min(*soonest, piece->retry_at) : piece->retry_at;
    }
    return soonest;
}
