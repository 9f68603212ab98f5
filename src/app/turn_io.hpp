// What a turn asks of the world (its question, its answer, its voice, its display), so that a
// test can answer instead.
#pragma once

#include "app/turn_record.hpp"
#include "audio/earcons.hpp"
#include "runtime/cancel.hpp"

#include <optional>
#include <string>
#include <string_view>

// Gives the turn its question: typed, read from a file, or recorded and transcribed.
struct question_source {
    virtual ~question_source() = default;
    // The question, or nothing after saying why there is none (the record says when nothing
    // was heard, or a closing phrase).
    virtual std::optional<std::string> question(turn_record &record) = 0;
    // Puts in place what the question left to finish (a recording saved meanwhile); false
    // after saying why it could not.
    virtual bool finish(turn_record &record) = 0;
};

// Answers the question, keeping the answer in the record; false after saying why not. An
// answerer that also speaks (the answer spoken while written) has played it when it returns
// true.
struct answerer {
    virtual ~answerer() = default;
    virtual bool answer(std::string_view question, turn_record &record) = 0;
};

// Speaks the answer, or writes its audio where asked; false after saying why not.
struct speaker {
    virtual ~speaker() = default;
    virtual bool speak(std::string_view answer, turn_record &record) = 0;
};

enum class turn_phase { waiting, listening, transcribing, thinking, idle };

// What the user sees and hears of a turn besides its lines: the status line's phases and the
// earcons.
struct turn_display {
    virtual ~turn_display() = default;
    virtual void phase(turn_phase phase) = 0;
    // A stage begins: "transcription", "answer" or "speech"; or the answer starts to play
    // ("playback").
    virtual void stage(const char *stage) = 0;
    virtual void cue(earcon_kind kind) = 0;
};

// The turn's parts; `speech` is unused when the answerer speaks.
struct turn_io {
    question_source &question;
    answerer &answer;
    speaker &speech;
    turn_display &display;
};

// How the stages are put together.
struct turn_plan {
    bool answer_speaks = false; // the answer is spoken while written (--stream, played)
};
