/*
 * Runs a PathWalker and turns what it reports through a callback and plain buffers into a PathWalk
 * that owns its strings and descriptors. Both public walks go through run_walk and differ only in
 * the target; the walker calls collect_step at each step, which asks the rule and notes the step.
 * The rule on users' own directories is one that callers may pass in.
 */
#include "common/path_walk.h"

#include "common/identity.h"
#include "common/text.h"

namespace common {

namespace {

struct Collect {
  const StepRule* rule;
  PathWalk* result;
};

// Copies the path, as the walker reuses the buffer that the view points into.
WalkStep to_step(const PathWalker::StepView& view) {
  return {view.kind, view.path, view.owner, view.group, view.mode};
}

bool collect_step(void* context, const PathWalker::StepView* from, const PathWalker::StepView& to) {
  auto& collect = *static_cast<Collect*>(context);
  WalkStep step = to_step(to);
  // The first step, "/", has no `from`, so the rule is not asked about it.
  if (from != nullptr && collect.rule != nullptr && *collect.rule) {
    if (std::optional<std::string> why = (*collect.rule)(to_step(*from), step)) {
      // A refused step stays out of `steps`, and false makes the walker end with kRefused, for
      // which run_walk keeps this text.
      collect.result->refusal = std::move(*why);
      return false;
    }
  }
  collect.result->steps.push_back(std::move(step));
  return true;
}

PathWalk run_walk(std::string_view path, const StepRule& rule, PathWalker::Target target) {
  PathWalk result;
  Collect collect{&rule, &result};
  PathWalker walker(collect_step, &collect);
  const std::string whole(path);
  switch (walker.walk(whole.c_str(), whole.size(), target)) {
    case PathWalker::End::kPinned:
      result.outcome = PathWalk::Outcome::kPinned;
      result.dir = UniqueFd(walker.take_dir());
      return result;
    // The take calls hand over ownership, so the walker's destructor does not close what the
    // result now holds.
    case PathWalker::End::kFound:
      result.outcome = PathWalk::Outcome::kPinned;
      result.dir = UniqueFd(walker.take_dir());
      result.entry = UniqueFd(walker.take_entry());
      result.name = walker.name();
      return result;
    case PathWalker::End::kAbsent:
      result.outcome = PathWalk::Outcome::kAbsent;
      result.missing = walker.where();
      return result;
    case PathWalker::End::kFailed:
      result.error = walker.error();
      result.refusal = describe_error(walker.where(), walker.error());
      break;
    case PathWalker::End::kNotAbsolute:
      result.refusal = describe(whole, "not an absolute path");
      break;
    case PathWalker::End::kProcLink:
      result.refusal = describe(walker.where(), kProcLinkRefusal);
      break;
    case PathWalker::End::kRefused:
      break;  // the rule said why
  }
  result.outcome = PathWalk::Outcome::kRefused;
  return result;
}

}  // namespace

PathWalk walk_directory(std::string_view path, const StepRule& rule) {
  return run_walk(path, rule, PathWalker::Target::kDirectory);
}

PathWalk walk_to_entry(std::string_view path, const StepRule& rule) {
  return run_walk(path, rule, PathWalker::Target::kEntry);
}

std::optional<std::string> refuse_step_out_of_users_own(const WalkStep& from, const WalkStep& to) {
  // Root may lead anywhere. Uid 33 may lead into 33, but not into 0 or 1000.
  if (from.owner == 0 || from.owner == to.owner) {
    return std::nullopt;
  }
  const char* what = from.kind == WalkStep::Kind::kLink ? "a symbolic link" : "a directory";
  return describe(from.path, std::string(what) + " of " + user_name(from.owner) + " leads into " +
                                 to.path + ", of " + user_name(to.owner));
}

}  // namespace common
