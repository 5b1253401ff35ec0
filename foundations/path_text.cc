/*
 * Path arithmetic on plain strings: trimming trailing slashes, finding a parent, testing
 * containment, and a directory_hold whose answer is fixed when it is made.
 */
#include "foundations/path_text.h"

namespace kovrin::path_text {

namespace {
class known_hold final : public directory_hold {
  public:
    explicit known_hold(bool exists) : exists(exists) {}
    bool held() const override { return exists; }

  private:
    bool exists;
};
}  // namespace

std::string without_final_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    // rfind finds the last slash, so "/etc/a" gives "/etc"; "/etc" has its only slash at 0 and
    // gives "/", and text with no slash at all also gives "/".
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool within(const std::string& path, const std::string& tree) {
    return path == tree || (path.size() > tree.size() && path.compare(0, tree.size(), tree) == 0 &&
                            path[tree.size()] == '/');
}

std::unique_ptr<directory_hold> fixed_hold(bool exists) {
    return std::make_unique<known_hold>(exists);
}

}  // namespace kovrin::path_text
