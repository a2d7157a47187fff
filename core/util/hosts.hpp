// The public hosts that the application's own HTTPS clients may reach, in one table. Every
// client is made for the hosts of its purpose only; the own AI service is not here because its
// host is the address the person configured.
#pragma once

#include <string>
#include <string_view>

namespace noxel_core::hosts {

// The AI providers' API hosts. OpenRouter serves its API, its key description and its model
// list from one host.
inline constexpr std::string_view kAnthropic = "api.anthropic.com";
inline constexpr std::string_view kOpenAi = "api.openai.com";
inline constexpr std::string_view kXai = "api.x.ai";
inline constexpr std::string_view kGemini = "generativelanguage.googleapis.com";
inline constexpr std::string_view kDeepSeek = "api.deepseek.com";
inline constexpr std::string_view kKimi = "api.moonshot.ai";
inline constexpr std::string_view kOpenRouter = "openrouter.ai";

// Google: the sign-in (authorization) page, the token endpoint, the Docs API, the host under
// which Google names its access scopes, and the web host of shared Docs, Sheets and Slides.
inline constexpr std::string_view kGoogleSignIn = "accounts.google.com";
inline constexpr std::string_view kGoogleToken = "oauth2.googleapis.com";
inline constexpr std::string_view kGoogleDocsApi = "docs.googleapis.com";
inline constexpr std::string_view kGoogleScopes = "www.googleapis.com";
inline constexpr std::string_view kGoogleDocs = "docs.google.com";

// GitHub's REST API and Notion's API (read-only connectors and approved writes).
inline constexpr std::string_view kGitHubApi = "api.github.com";
inline constexpr std::string_view kNotionApi = "api.notion.com";

// "https://" and the host.
std::string https(std::string_view host);

}  // namespace noxel_core::hosts
