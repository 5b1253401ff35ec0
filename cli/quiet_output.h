#pragma once

#include <iostream>
#include <streambuf>

// Sends what is written to standard output to standard error while it
// lives, so that a document for programs is all that standard output gets.
class output_to_errors {
  public:
    output_to_errors() : saved(std::cout.rdbuf(std::cerr.rdbuf())) {}
    ~output_to_errors() {
        std::cout.flush();
        std::cout.rdbuf(saved);
    }
    output_to_errors(const output_to_errors&) = delete;
    output_to_errors& operator=(const output_to_errors&) = delete;

  private:
    std::streambuf* saved;
};
