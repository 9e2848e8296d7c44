#include "cli/commander.h"

#include <algorithm>

namespace kx::cli {
namespace {

void Write(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The dispatcher's own "help": the listing, or one command's usage.
class HelpCommand : public Subcommand {
 public:
  HelpCommand(Commander* commander, std::FILE* out, std::FILE* err) : commander_(commander), out_(out), err_(err) {}

  std::string Name() const override { return "help"; }
  std::string Synopsis() const override { return "describe subcommands and their options"; }
  std::string Usage() const override {
    return "help [<subcommand>]:\n  With a subcommand, describe its usage and options.\n";
  }
  void SetFlags(FlagSet&) override {}

  int Execute(const Context&, FlagSet& flags) override {
    const auto& args = flags.Args();
    if (args.empty()) {
      Write(out_, commander_->Listing());
      return kExitSuccess;
    }
    if (args.size() > 1) {
      Write(err_, commander_->Listing());
      return kExitUsageError;
    }
    Subcommand* cmd = commander_->Find(args[0]);
    if (cmd == nullptr) {
      Write(err_, "Subcommand " + args[0] + " not understood\n");
      return kExitUsageError;
    }
    Write(out_, commander_->Explain(*cmd));
    return kExitSuccess;
  }

 private:
  Commander* commander_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace

Commander::Commander(std::string program, const FlagSet* top_flags, std::FILE* out, std::FILE* err)
    : program_(std::move(program)), top_flags_(top_flags), out_(out), err_(err) {}

void Commander::Register(std::shared_ptr<Subcommand> command) {
  commands_.push_back(std::move(command));
  std::stable_sort(commands_.begin(), commands_.end(),
                   [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
}

void Commander::RegisterHelp() { Register(std::make_shared<HelpCommand>(this, out_, err_)); }

Subcommand* Commander::Find(const std::string& name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::string Commander::Listing() const {
  std::string out = "Usage: " + program_ + " [global options] <subcommand> [options] [arguments]\n\n";
  out += "Subcommands:\n";
  size_t width = 0;
  for (const auto& c : commands_) width = std::max(width, c->Name().size());
  for (const auto& c : commands_) {
    std::string name = c->Name();
    out += "  " + name + std::string(width - name.size() + 3, ' ') + c->Synopsis() + "\n";
  }
  if (top_flags_ != nullptr && !top_flags_->empty()) {
    out += "\nGlobal options:\n" + top_flags_->Defaults();
  }
  out += "\nUse \"" + program_ + " help <subcommand>\" for the options of one subcommand.\n";
  return out;
}

std::string Commander::Explain(Subcommand& command) const {
  std::string out = command.Usage();
  FlagSet flags(command.Name());
  command.SetFlags(flags);
  if (!flags.empty()) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += flags.Defaults();
  }
  return out;
}

int Commander::Execute(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    Write(err_, Listing());
    return kExitUsageError;
  }
  Subcommand* cmd = Find(args[0]);
  if (cmd == nullptr) {
    Write(err_, program_ + ": unknown subcommand \"" + args[0] + "\"\n\n" + Listing());
    return kExitUsageError;
  }
  FlagSet flags(cmd->Name());
  cmd->SetFlags(flags);
  if (Error err = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) {
    if (!(err == FlagSet::ErrHelp())) Write(err_, err.Text() + "\n");
    Write(err_, Explain(*cmd));
    return kExitUsageError;
  }
  return cmd->Execute(ctx, flags);
}

}  // namespace kx::cli
