// trovella list and trovella download (get): the model hub; every leaf ends through ExitTrovella.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "internal/command/command.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/strutil/strutil.h"

namespace command {

using cobra_util::Command;

namespace {

// A message that stands for an outcome is one line: a line break inside it is shown, one at its end kept.
std::string asOneLine(std::string_view message) {
    // An empty message gives false without calling back(). For "bad\n", the view is trimmed to
    // "bad", passed through Printable, and the one newline is put back; an inner break as in
    // "a\nb" reaches Printable and is shown.
    bool ends = !message.empty() && message.back() == '\n';
    if (ends) message.remove_suffix(1);
    return strutil::Printable(message) + (ends ? "\n" : "");
}

}  // namespace

// Picks a stream and an exit status in a fixed order: a transport error, then a missing reply
// (both status 1 to `err`), then a non-zero hub code, and otherwise success to `out`. It writes to
// the given streams and returns the status, leaving the exit to ExitTrovella.
int TrovellaOutcome(const domain::TrovellaAPIResponse* reply, const std::string& savedPath,
                    const errs::Error& error, std::ostream& out, std::ostream& err) {
    // A list's message is the hub's own multi-line table: lines and tabs stay, other controls are shown.
    // Any other message, or an error, could otherwise print a line that seems to be ours.
    if (error.Failed()) {
        // The error text passes through Printable before a newline is added, so its control
        // characters are shown rather than acted on.
        err << strutil::Printable(error.Message()) << "\n";
        return 1;
    }
    if (!reply) {
        err << "empty Trovella response\n";
        return 1;
    }
    // The hub's own failure code becomes the status where it fits. For example, 2 stays 2, while
    // 300 or -1 gives 1.
    if (reply->exitCode != 0) {
        err << asOneLine(reply->message);
        // A status outside 1..255 would wrap (256 reads as success), so such codes end with 1.
        return reply->exitCode > 0 && reply->exitCode <= 255 ? static_cast<int>(reply->exitCode) : 1;
    }
    // An empty savedPath marks a list reply. A download reply's message is flattened to one line
    // and followed by the "Download complete" line.
    out << (savedPath.empty() ? strutil::Printable(reply->message, true) : asOneLine(reply->message));
    if (!savedPath.empty()) out << fmt::format("Download complete: {}\n", strutil::Printable(savedPath));
    return 0;
}

void ExitTrovella(const domain::TrovellaAPIResponse* reply, const std::string& savedPath,
                  const errs::Error& error) {
    // Routes the outcome to the process streams and hands its status to cobra_util::Exit.
    cobra_util::Exit(TrovellaOutcome(reply, savedPath, error, std::cout, std::cerr));
}

// Builds "trovella" with two leaves, "list" and "download" (alias "get"), each with its own
// options object.
CommandPtr NewTrovellaCommand(Deps& deps) {
    auto cmd = std::make_unique<Command>("trovella");
    cmd->Short("Trovella MMS model list and download")
        .Long(
            "POST Trovella MMS CLI 接口（见 .docs/Trovella CLI接入指南.md）。\n"
            "列表：/api/v1/model/mms/list；下载：/api/v1/performance-reference/mms/cli/download，请求体仅 "
            "zelmot_repo_name。\n"
            "基址优先 system.yaml 的 aiot.address，为空时回退 ragCms.address。\n"
            "列表 Bearer 按基址选择 token；下载固定使用 tarnel login aiot 的 Bearer。");

    // The options live in a shared_ptr held by the Run lambda, so they outlive this function. The
    // flags below write into the same object before Run reads it.
    auto listOpts = std::make_shared<application::TrovellaListOptions>();
    auto list = std::make_unique<Command>("list [model-name]");
    list->Short("List models (POST /api/v1/model/mms/list)")
        .Example(
            "  # 列表含 zelmot_repo_name 列（有 model_code_url_zip 时才有值）\n"
            "  tarnel trovella list\n\n"
            "  # 按模型名过滤\n"
            "  tarnel trovella list yolo")
        .Args(cobra_util::MaximumNArgs(1))
        .Run([&deps, listOpts](Command&, const std::vector<std::string>& args) -> errs::Error {
            // At most one argument is allowed; without one the name is empty.
            listOpts->ModelName = args.empty() ? "" : args[0];
            auto reply = deps.Trovella->List(*listOpts);
            // The reply's address is passed only when the call succeeded; otherwise a null reply
            // goes along with the call's error.
            ExitTrovella(reply.Ok() ? &*reply : nullptr, "", reply.Err());
        });
    // Zero or empty flag values are sent as they are, leaving the page index, page size and
    // language to the server.
    list->Flags().IntVarP(&listOpts->Index, "index", "", 0, "page index (server default 1 if omitted or 0)");
    list->Flags().IntVarP(&listOpts->Limit, "limit", "", 0,
                          "page size (server default 10000 if omitted or 0)");
    list->Flags().StringVarP(&listOpts->Language, "language", "", "",
                             "language (server default en if empty)");

    auto dlOpts = std::make_shared<application::TrovellaDownloadOptions>();
    auto download = std::make_unique<Command>("download");
    download->Short("Download by zelmot_repo_name (POST .../cli/download, Bearer: tarnel login aiot)")
        .Long(
            "POST /api/v1/performance-reference/mms/cli/download with JSON {\"zelmot_repo_name\":\"...\"} "
            "and AIoT Bearer.\n"
            "Then download data.download_url to --dir.")
        .Example(
            "  # 从 list 表格复制 zelmot_repo_name；需先 tarnel login aiot\n"
            "  tarnel trovella download --zelmot mymodel-qnn2.23-fp16-qcs8550\n\n"
            "  # 别名 get，指定保存目录\n"
            "  tarnel trovella get --zelmot mymodel-qnn2.23-fp16-qcs8550 -d ./models")
        .Aliases({"get"})
        .Run([&deps, dlOpts](Command&, const std::vector<std::string>&) -> errs::Error {
            // A successful result carries both the hub's response and the local path the file was
            // saved to.
            auto result = deps.Trovella->Download(*dlOpts);
            // A failed download reports only the error, with no reply and no path.
            if (!result.Ok()) ExitTrovella(nullptr, "", result.Err());
            ExitTrovella(&result->response, result->savedPath, {});
        });
    download->Flags().StringVarP(&dlOpts->RepoName, "zelmot", "", "",
                                 "zelmot_repo_name from trovella list (required)");
    // The repo name must be given on the command line; --dir falls back to the current directory.
    download->Flags().MarkRequired("zelmot");
    download->Flags().StringVarP(&dlOpts->Dir, "dir", "d", ".", "local directory to save the file");

    cmd->AddCommand(std::move(list));
    cmd->AddCommand(std::move(download));
    return cmd;
}

}  // namespace command
