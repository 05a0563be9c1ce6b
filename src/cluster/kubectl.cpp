/*
 * Builds the kubectl argument list and hands it to the context's process runner, reducing the
 * outcome to success or an error.
 */
#include "cluster/kubectl.h"

#include "core/process.h"

namespace brask::cluster {

KubectlRunner kubectlRunner(const Context& ctx) {
  // The process runner is copied into the closure, which therefore keeps no reference to ctx.
  return [run = ctx.runProcess](std::optional<std::string_view> input,
                                const std::vector<std::string>& args) -> Result<void> {
    process::ProcessOptions opts;
    opts.argv.reserve(args.size() + 1);
    opts.argv.push_back("kubectl");
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    if (input) opts.input = std::string(*input);
    opts.out = process::Output::passThrough;
    opts.err = process::Output::passThrough;
    BRASK_TRY_ASSIGN(process::ProcessResult r, run(opts));
    return r.status();
  };
}

}  // namespace brask::cluster
