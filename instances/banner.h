#pragma once

// The banner: version, commit and, once the machine is known, its host line.
void print_header();
// The list of command words and every command's options.
void print_allowed_commands();
