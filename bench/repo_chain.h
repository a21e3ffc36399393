// The repository as the image plugin opens it, for the benchmark drivers:
// a local folder target through the plugin's own backend chain (retries,
// the "image/" prefix, the store-side backend over the local folder store),
// so that what is measured is what a backup runs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/engine/repoaccess/repo_access.h"

namespace quorvane::bench {

struct Repo {
  std::shared_ptr<imagerepo::Backend> backend;
  repoaccess::OpenedRepo opened;
  ~Repo() {
    backend.reset();
    if (opened.close) opened.close();
  }
};

// Opens (and on first use creates) the folder as a repository target; exits
// the driver with the failure's text when that fails.
inline std::unique_ptr<Repo> OpenLocalRepo(const std::string& folder) {
  // A target's folder on the system disk must exist already: the store
  // refuses to make one there, as for a stick that is not plugged in.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  archive::Target t;
  t.Type = "local";
  t.Path = folder;
  auto r = repoaccess::openRepo("", t);
  if (!r) {
    std::fprintf(stderr, "cannot open %s: %s\n", folder.c_str(), r.error().Message().c_str());
    std::exit(1);
  }
  auto out = std::make_unique<Repo>();
  out->backend = r->backend;
  out->opened = std::move(*r);
  return out;
}

}  // namespace quorvane::bench
