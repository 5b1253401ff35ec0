/*
 * Asks questions on standard output and reads the answers from standard input, as whole lines,
 * single words or lines typed with echo off. Every answer passes the MAX_ANSWER bound, which
 * throws input_refused instead of returning a longer answer. One file-wide consent flag, set once
 * by consent_to_all, makes confirm and confirm_word answer by themselves while still printing the
 * answer. refuse and failed show a failure in an "ERROR" box, so a step can end a command with the
 * result of failed.
 */
#include "dialogue/dialogue.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "foundations/console.h"

namespace dialogue {

namespace {
namespace console = kovrin::console;

// Shared by confirm and confirm_word; nothing here turns it back off, so consent lasts for the
// rest of the run.
bool consent_given = false;

void prompt(const std::string& question) {
    std::cout << question << std::endl << "> " << std::flush;
}

// The bound is checked after the whole answer has been read: 4096 characters pass, 4097 throw.
std::string bounded(std::string answer) {
    if (answer.size() > MAX_ANSWER)
        throw input_refused("The answer is longer than " + std::to_string(MAX_ANSWER) +
                            " characters");
    return answer;
}

std::string read_line() {
    std::string answer;
    // End of input or a read error gives an empty answer rather than a partial one.
    if (!std::getline(std::cin, answer)) answer.clear();
    return bounded(answer);
}

// Turns terminal echo off for its lifetime when standard input is a terminal.
class no_echo {
  public:
    // Echo is changed only for a terminal whose settings could be read, and active records whether
    // the change took, so the destructor restores only what it actually altered. TCSAFLUSH also
    // drops input typed before the switch.
    no_echo() {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~no_echo() {
        if (active) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    // Copying is deleted so that two objects can never restore the same saved settings twice.
    no_echo(const no_echo&) = delete;
    no_echo& operator=(const no_echo&) = delete;

  private:
    termios saved{};
    bool active = false;
};
}  // namespace

std::string ask_line(const std::string& question) {
    prompt(question);
    std::string answer = read_line();
    std::cout << std::endl;
    return answer;
}

std::string ask_secret(const std::string& question) {
    prompt(question);
    std::string answer;
    {
        no_echo guard;
        answer = read_line();
    }
    std::cout << std::endl;
    return answer;
}

std::string ask_word(const std::string& question) {
    prompt(question);
    std::string word;
    // Leaves the rest of the line in the stream, and the length bound is applied only after the
    // word is read.
    if (!(std::cin >> word)) word.clear();
    std::cout << std::endl;
    return bounded(word);
}

bool refuse(const std::string& message) {
    kovrin::console::error(message, "ERROR");
    return false;
}

// refuse always returns false, so a non-empty failure yields true after its box is shown; an empty
// string shows nothing and yields false.
bool failed(const std::string& failure) { return !failure.empty() && !refuse(failure); }

void consent_to_all() { consent_given = true; }

bool confirm(const std::string& question, const std::string& hint) {
    console::println(question, {console::FG_BRIGHT_WHITE}, 2);
    console::print(hint, 2);
    char answer = 0;
    if (consent_given) {
        answer = 'y';
        // The automatic 'y' is printed so that the transcript looks like a typed answer.
        std::cout << answer;
    } else {
        std::cout << std::flush;
        // operator>> skips leading whitespace and takes one character; the rest of that line stays
        // unread.
        if (!(std::cin >> answer)) answer = 0;
    }
    console::endl(1);
    return answer == 'y' || answer == 'Y';
}

std::string confirm_word(const std::string& question, const std::string& hint) {
    console::println(question, {console::FG_BRIGHT_WHITE}, 2);
    console::print(hint, 2);
    std::string word;
    if (consent_given) {
        word = "yes";
        std::cout << word;
    } else {
        std::cout << std::flush;
        if (!(std::cin >> word)) word.clear();
    }
    console::endl(1);
    return word;
}

void summary(const std::string& title, const std::string& text, const std::vector<row>& rows,
             unsigned label_width) {
    console::message(text, title);
    for (const auto& r : rows)
        console::field(r.label, r.value, static_cast<uint8_t>(label_width), 2);
    console::endl(1);
}

}  // namespace dialogue
