// Hand-over of the whole service to the llama.cpp backend library when the backend is "llamacpp".
#pragma once

#include <string>
#include <vector>

namespace zelmot::drovik {

struct common_params;

// Builds the backend's argument vector ("llama-server", host, port, model, alias, optional
// mmproj, the dsp group, the "--api-key" pairs, then the extra arguments of dbg_opt and
// llamacpp_extra_cmdlines) from the parameters, the model id and the model configuration file.
// Returns 0 and fills `args`, or -1 after logging why the configuration is unusable.
int build_llamacpp_args(const common_params& params, const std::string& model_id,
                        std::vector<std::string>& args);

// Extra arguments from `option`: a JSON text, or the path of a file holding it, with the array
// "extra_llamacpp_cmdlines"; its text elements in order. Anything unusable gives no arguments.
std::vector<std::string> read_extra_llamacpp_args(const std::string& option);

// Runs the llama.cpp backend library with the arguments built for the loaded model and returns
// 0 once its server has stopped normally, or -1 when the configuration is unusable or the backend
// reports a failure (for example a missing model file).
// Blocks the calling thread for the life of the backend's server.
int llamacpp_compat_main(const common_params& params);

}  // namespace zelmot::drovik
