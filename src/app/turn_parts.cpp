// The real parts of a turn, put together as the settings ask.
#include "app/turn_parts.hpp"

#include "app/turn.hpp"

namespace {

// Builds the parts of a turn once from the wiring, then picks among them for each run. The two
// context functions translate the wiring into what the question reader and the streamed answerer
// take, giving both the same display and the same early-answer state, so that an answer asked
// during a pause can be picked up by the answerer. The constructor settles the plan and whether a
// file speaker exists; run only reads those choices, binds the chosen parts into a turn_io and
// passes it to turn_run.
question_context_data question_context(const turn_wiring_data &wiring, turn_display &display,
                                       eager_data &eager)
{
    question_context_data context{wiring.settings, wiring.session, display, wiring.cancel};
    context.input = wiring.input;
    context.recorder = wiring.recorder;
    context.live = wiring.live;
    // The early-answer object exists either way; a null pointer here is what switches asking early
    // off.
    context.eager = wiring.eager ? &eager : nullptr;
    context.heard_before = wiring.heard_before;
    context.closing_phrases = wiring.closing_phrases;
    context.before_upload = wiring.before_upload;
    return context;
}

streamed_answerer_context_data streamed_context(const turn_wiring_data &wiring,
                                                turn_display &display, eager_data &eager)
{
    // The braces fill the four references in the order the struct declares them; the optional
    // pointers stay null until assigned below.
    streamed_answerer_context_data context{wiring.settings, wiring.session, display, wiring.cancel};
    context.conversation = wiring.conversation;
    context.recorder = wiring.recorder;
    context.live = wiring.live;
    // Must follow the same flag as the question's context. When null, the streamed answerer skips
    // looking for an early answer and asks the question itself.
    context.eager = wiring.eager ? &eager : nullptr;
    return context;
}

} // namespace

// Members are initialised in the order the class declares them, so wiring_, display_ and eager_
// must stay declared ahead of the parts built from them. Those parts keep references and pointers
// into this very object, which is why it cannot be copied.
turn_parts::turn_parts(const turn_wiring_data &wiring)
    : wiring_(wiring), display_(wiring_.settings),
      eager_(wiring_.settings, wiring_.session, wiring_.conversation, wiring_.cancel),
      question_(question_context(wiring_, display_, eager_)),
      whole_(wiring_.settings, wiring_.session, wiring_.conversation, wiring_.cancel),
      streamed_(streamed_context(wiring_, display_, eager_)),
      played_(wiring_.settings, wiring_.session, wiring_.cancel, display_)
{
    // Setting this after streamed_ was built is fine, since that part holds a pointer to eager_
    // and not a copy.
    eager_.closing_phrases = wiring_.closing_phrases;
    // Without an output target file_ stays empty, and run takes that as the sign to play the
    // answer.
    if (wiring_.output != nullptr)
        file_.emplace(wiring_.settings, wiring_.session, wiring_.cancel, *wiring_.output,
                      wiring_.audio_fd);
    // Streaming to a file is not spoken while written: with stream on and an output path set this
    // is false, so the whole answer comes first and the speaker stage then writes it.
    plan_.answer_speaks = wiring_.settings.stream && !wiring_.settings.output_path;
}

turn_result turn_parts::run(turn_record &record)
{
    // Needs both: with eager on but no live transcription this stays false, and the early counts
    // are not reported.
    record.asks_early = wiring_.eager && wiring_.live != nullptr;
    // The cast gives both branches the common base type; the two classes are unrelated to each
    // other, so the conditional would not compile without it. The same goes for the speakers
    // below.
    answerer &answer = plan_.answer_speaks ? static_cast<answerer &>(streamed_) : whole_;
    speaker &speech = file_ ? static_cast<speaker &>(*file_) : played_;
    // Holds references only and lasts for this run, while the parts behind it stay and serve the
    // next one.
    turn_io io{question_, answer, speech, display_};
    return turn_run(plan_, io, record, wiring_.cancel);
}
