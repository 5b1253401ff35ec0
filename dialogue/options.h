#pragma once

#include <boost/program_options.hpp>

namespace po = boost::program_options;

// Option descriptions of the commands, built once by build_descriptions()
// at the start of main and kept for the whole run.
extern po::options_description* desc_deploy;
extern po::options_description* desc_add;
extern po::options_description* desc_edit;
extern po::options_description* desc_kill;
extern po::options_description* desc_start;
extern po::options_description* desc_stop;
extern po::options_description* desc_restart;
extern po::options_description* desc_register;
extern po::options_description* desc_user_add;
extern po::options_description* desc_user_remove;
extern po::options_description* desc_status;
extern po::options_description* desc_export;
extern po::options_description* desc_apply;

// Creates the global descriptions (idempotent).
void build_descriptions();
// The main description ("Allowed commands") and its positional layout.
po::options_description main_description();
po::positional_options_description main_positional();
// The local description that deploy parses its arguments with.
po::options_description deploy_parse_description();

// Parses the remaining arguments of a command with `desc` alone: the
// unrecognised and positional tokens of `first`, less the command word.
// Throws po::error on a rejected argument; words `desc` does not know are
// rejected too unless `unknown` is ignored.
enum class unknown_words { refused, ignored };
void reparse(const po::parsed_options& first, const po::options_description& desc,
             po::variables_map& vm, unknown_words unknown = unknown_words::refused);

// Reads a text option, or "" when it is absent.
std::string option_text(const po::variables_map& vm, const char* name);
bool interactive(const po::variables_map& vm);
// True when --yes (-y) was given: every confirmation is answered with consent.
bool consent_given(const po::variables_map& vm);
// True when --dry-run was given: the command changes nothing and shows what
// it would have done.
bool dry_run(const po::variables_map& vm);
