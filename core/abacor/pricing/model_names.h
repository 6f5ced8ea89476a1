#pragma once
// Model names as tools write them, brought to the form the price catalogue
// and the user's prices are keyed on. Logs name one model in many ways:
// "Claude-Sonnet-4-5-20250929", "anthropic/claude-sonnet-4.5",
// "openrouter/z-ai/glm-4.7", "claude-3-7-sonnet@20250219",
// "qwen3-coder-plus:thinking". Pure; thread-safe.

#include <string>
#include <string_view>

namespace abacor {

// Lower case, surrounding blanks removed, then repeatedly: a gateway or
// provider prefix ("openrouter/", "anthropic/", "z-ai/", "bedrock/",
// "vertex_ai/", ... and any "<provider>." of Bedrock ids such as
// "us.anthropic."), a ":variant" suffix ("thinking", "free", "beta", ...),
// a date suffix ("-20250929", "-2025-09-29", "@20250219", "@2025-09-29")
// and a Bedrock version suffix ("-v1:0") are removed. Nothing else is
// guessed: "gpt-5" stays "gpt-5", never another model's name. The result may
// be empty (a name of blanks only).
std::string normalize_model_name(std::string_view name);

}  // namespace abacor
