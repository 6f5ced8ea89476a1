/*
 * Holds the built-in price records and matches free-form model names to them. The official and
 * user-supplied tables are merged at compile time, and a sorted index of ids and aliases is
 * derived from the result, so a malformed name breaks the build and no setup runs at start. At run
 * time a name is trimmed, lower-cased and searched in the index; if that fails, a substring match
 * against the ids picks the longest one. Results are views and pointers into these constant
 * tables, so they stay valid for the whole run and need no freeing.
 */
#include "abacor/pricing/price_registry.h"

#include <algorithm>

namespace abacor {

namespace {

enum Region { D, I };  // domestic (priced in CNY), international (priced in USD)

// Stands in the hit and miss places of a record that has a single input price.
constexpr std::optional<double> NONE = std::nullopt;

// Builds one table row from positional values. The four prices come as input, output, cache hit,
// cache miss, and a swapped pair still compiles, so check the order when adding a row. For
// deepseek-v4-flash, 0.0, 2.0, 0.02, 1.0 means output 2.0, hit 0.02 and miss 1.0 in CNY, with the
// flat input price left at 0.0 because the tiers replace it.
constexpr PriceSpec spec(Region region, std::string_view id, std::string_view display,
                         std::string_view vendor, std::string_view category, double input_per_m,
                         double output_per_m, std::optional<double> hit, std::optional<double> miss,
                         std::span<const std::string_view> aliases, std::string_view verified,
                         std::string_view label, std::string_view url) {
  // Fields not set below, needs_user_config among them, keep the defaults of PriceSpec.
  PriceSpec s;
  s.model_id = id;
  s.display_name = display;
  s.vendor = vendor;
  // Region and currency both follow from the one argument, so a row cannot pair a domestic region
  // with USD.
  s.region = region == D ? "domestic" : "international";
  s.category = category;
  s.currency = region == D ? "CNY" : "USD";
  s.output_per_m = output_per_m;
  s.input_per_m = input_per_m;
  s.input_cache_hit_per_m = hit;
  s.input_cache_miss_per_m = miss;
  s.source_url = url;
  s.source_label = label;
  s.verified_date = verified;
  // The record only refers to the alias array and does not copy it, which is why the arrays below
  // are constants at namespace scope and not temporaries.
  s.aliases = aliases;
  return s;
}

// Aliases cover names the substring fallback would miss or match wrongly. "deepseek-chat" contains
// no registry id and is contained in none, so without this entry it would not resolve. Repeating
// the record's own id does no harm, as it is written to the index again with the same target.
constexpr std::string_view ALIASES_DEEPSEEK_V4_FLASH[] = {"deepseek-chat", "deepseek-v4-flash"};
constexpr std::string_view ALIASES_DEEPSEEK_R1[] = {"deepseek-reasoner"};
constexpr std::string_view ALIASES_QWEN_MAX[] = {"qwen-max-latest"};
// Without the alias, "cursor-default" would reach the fallback, which finds the id "default"
// inside it and returns that record instead of cursor-auto.
constexpr std::string_view ALIASES_CURSOR_AUTO[] = {"cursor-default", "auto"};
constexpr std::string_view ALIASES_GROK_4_7[] = {"cursor-grok-4.7"};
constexpr std::string_view ALIASES_GROK_4_6[] = {"cursor-grok-4.6-high", "cursor-grok-4.6"};
constexpr std::string_view ALIASES_QWEN3_5_MAX[] = {"qwen3.5-max-latest"};
// This name contains the id "kimi-k2", so the fallback alone would price it at 1.0 and 3.0; the
// alias sends it to kimi-k2.6 at 1.5 and 4.0.
constexpr std::string_view ALIASES_KIMI_K2_6[] = {"kimi-k2.7-code"};

// The tools' own models (vendor Anysphere) and Copilot's `default` carry
// estimates: their labels name the public price tier they are estimated by.
constexpr PriceSpec OFFICIAL_TABLE[] = {
    spec(D, "deepseek-v4-flash", "DeepSeek V4 Flash", "DeepSeek", "budget", 0.0, 2.0, 0.02, 1.0,
         ALIASES_DEEPSEEK_V4_FLASH, "2026-06-04", "DeepSeek 官方文档",
         "https://api-docs.deepseek.com/quick_start/pricing"),
    spec(D, "deepseek-v4-pro", "DeepSeek V4 Pro", "DeepSeek", "premium", 0.0, 6.0, 0.025, 3.0,
         {}, "2026-06-04", "DeepSeek 官方文档",
         "https://api-docs.deepseek.com/quick_start/pricing"),
    spec(D, "deepseek-r1", "DeepSeek R1 (→ V4 Flash 思考模式)", "DeepSeek", "standard", 0.0, 2.0, 0.02, 1.0,
         ALIASES_DEEPSEEK_R1, "2026-06-04", "DeepSeek 官方（deepseek-reasoner 映射 V4 Flash 思考）",
         "https://api-docs.deepseek.com/quick_start/pricing"),
    spec(I, "claude-opus-4-8", "Claude Opus 4.8", "Anthropic", "premium", 15.0, 75.0, 1.5, 15.0,
         {}, "2026-06-04", "Anthropic 官方定价",
         "https://www.anthropic.com/pricing#api"),
    spec(I, "claude-sonnet-4-6", "Claude Sonnet 4.6", "Anthropic", "standard", 3.0, 15.0, 0.3, 3.0,
         {}, "2026-06-04", "Anthropic 官方定价",
         "https://www.anthropic.com/pricing#api"),
    spec(I, "claude-haiku-4-5", "Claude Haiku 4.5", "Anthropic", "budget", 0.8, 4.0, 0.08, 0.8,
         {}, "2026-06-04", "Anthropic 官方定价",
         "https://www.anthropic.com/pricing#api"),
    spec(I, "gpt-4o", "GPT-4o", "OpenAI", "premium", 2.5, 10.0, NONE, NONE,
         {}, "2026-06-04", "OpenAI 官方定价",
         "https://openai.com/api/pricing/"),
    spec(I, "gpt-4o-mini", "GPT-4o Mini", "OpenAI", "budget", 0.15, 0.6, NONE, NONE,
         {}, "2026-06-04", "OpenAI 官方定价",
         "https://openai.com/api/pricing/"),
    spec(I, "o3", "o3", "OpenAI", "premium", 10.0, 40.0, NONE, NONE,
         {}, "2026-06-04", "OpenAI 官方定价",
         "https://openai.com/api/pricing/"),
    spec(I, "o4-mini", "o4-mini", "OpenAI", "standard", 1.1, 4.4, NONE, NONE,
         {}, "2026-06-04", "OpenAI 官方定价",
         "https://openai.com/api/pricing/"),
    spec(I, "gemini-2.5-pro", "Gemini 2.5 Pro", "Google", "premium", 1.25, 10.0, NONE, NONE,
         {}, "2026-06-04", "Google AI 官方定价",
         "https://ai.google.dev/gemini-api/docs/pricing"),
    spec(I, "gemini-2.5-flash", "Gemini 2.5 Flash", "Google", "budget", 0.075, 0.3, NONE, NONE,
         {}, "2026-06-04", "Google AI 官方定价",
         "https://ai.google.dev/gemini-api/docs/pricing"),
    spec(I, "cursor-composer-1", "Cursor Composer 1", "Anysphere", "premium", 3.0, 15.0, NONE, NONE,
         {}, "2026-06-04", "Cursor（按 Sonnet 档路由估算，请在配置页填写实际订阅）",
         "https://cursor.com/pricing"),
    spec(I, "cursor-small", "Cursor Small", "Anysphere", "budget", 0.15, 0.6, NONE, NONE,
         {}, "2026-06-04", "Cursor（按 mini 档路由估算）",
         "https://cursor.com/pricing"),
    spec(I, "cursor-fast", "Cursor Fast", "Anysphere", "budget", 0.8, 4.0, NONE, NONE,
         {}, "2026-06-04", "Cursor（按 Haiku 档路由估算）",
         "https://cursor.com/pricing"),
    spec(I, "mistral-large", "Mistral Large", "Mistral", "premium", 2.0, 6.0, NONE, NONE,
         {}, "2026-06-04", "Mistral 官方定价",
         "https://mistral.ai/pricing"),
    spec(I, "mistral-small", "Mistral Small", "Mistral", "budget", 0.2, 0.6, NONE, NONE,
         {}, "2026-06-04", "Mistral 官方定价",
         "https://mistral.ai/pricing"),
    spec(I, "grok-4", "Grok 4", "xAI", "standard", 2.0, 8.0, NONE, NONE,
         {}, "2026-06-04", "xAI 官方定价",
         "https://docs.x.ai/docs/models"),
    spec(I, "llama-4-maverick", "Llama 4 Maverick", "Meta", "budget", 0.3, 1.2, NONE, NONE,
         {}, "2026-06-04", "Meta Llama API 参考价",
         "https://www.llama.com/products/llama-api/"),
    spec(I, "command-r-plus", "Command R+", "Cohere", "standard", 2.5, 10.0, NONE, NONE,
         {}, "2026-06-04", "Cohere 官方定价",
         "https://cohere.com/pricing"),
    spec(D, "qwen-max", "Qwen Max", "Alibaba", "premium", 2.4, 9.6, NONE, NONE,
         ALIASES_QWEN_MAX, "2026-06-04", "阿里云百炼官方价目",
         "https://help.aliyun.com/zh/model-studio/models"),
    spec(D, "qwen-plus", "Qwen Plus", "Alibaba", "standard", 0.8, 2.0, NONE, NONE,
         {}, "2026-06-04", "阿里云百炼官方价目",
         "https://help.aliyun.com/zh/model-studio/models"),
    spec(D, "qwen-turbo", "Qwen Turbo", "Alibaba", "budget", 0.3, 0.6, NONE, NONE,
         {}, "2026-06-04", "阿里云百炼官方价目",
         "https://help.aliyun.com/zh/model-studio/models"),
    spec(D, "glm-4-plus", "GLM-4 Plus", "Zhipu", "premium", 50.0, 50.0, NONE, NONE,
         {}, "2026-06-04", "智谱 AI 开放平台价目",
         "https://open.bigmodel.cn/pricing"),
    spec(D, "glm-4-flash", "GLM-4 Flash", "Zhipu", "budget", 0.1, 0.1, NONE, NONE,
         {}, "2026-06-04", "智谱 AI 开放平台价目",
         "https://open.bigmodel.cn/pricing"),
    spec(D, "kimi-k2", "Kimi K2", "Moonshot", "standard", 1.0, 3.0, NONE, NONE,
         {}, "2026-06-04", "Moonshot 官方定价",
         "https://platform.moonshot.cn/docs/pricing/chat"),
    spec(D, "doubao-seed-2.0", "Doubao Seed 2.0", "ByteDance", "budget", 0.8, 2.0, NONE, NONE,
         {}, "2026-06-04", "火山引擎豆包官方价目",
         "https://www.volcengine.com/docs/82379/1544106"),
    spec(D, "ernie-4.5", "ERNIE 4.5", "Baidu", "premium", 4.0, 16.0, NONE, NONE,
         {}, "2026-06-04", "百度千帆官方价目",
         "https://cloud.baidu.com/doc/qianfan-docs/s/Jm8r1826a"),
    spec(D, "ernie-4.5-turbo", "ERNIE 4.5 Turbo", "Baidu", "budget", 0.8, 3.2, NONE, NONE,
         {}, "2026-06-04", "百度千帆官方价目",
         "https://cloud.baidu.com/doc/qianfan-docs/s/Jm8r1826a"),
    spec(D, "hunyuan-pro", "Hunyuan Pro", "Tencent", "premium", 3.0, 10.0, NONE, NONE,
         {}, "2026-06-04", "腾讯混元官方价目",
         "https://cloud.tencent.com/document/product/1729/97731"),
    spec(D, "hunyuan-turbo", "Hunyuan Turbo", "Tencent", "budget", 1.5, 4.5, NONE, NONE,
         {}, "2026-06-04", "腾讯混元官方价目",
         "https://cloud.tencent.com/document/product/1729/97731"),
    spec(D, "abab7", "MiniMax abab7", "MiniMax", "standard", 1.0, 1.0, NONE, NONE,
         {}, "2026-06-04", "MiniMax 官方价目",
         "https://platform.minimaxi.com/document/Price"),
    spec(D, "baichuan4", "Baichuan 4", "Baichuan", "standard", 1.0, 1.0, NONE, NONE,
         {}, "2026-06-04", "百川智能公开价目",
         "https://platform.baichuan-ai.com/price"),
    spec(D, "spark-max", "Spark Max", "iFlytek", "standard", 2.1, 2.1, NONE, NONE,
         {}, "2026-06-04", "讯飞星火官方价目",
         "https://xinghuo.xfyun.cn/sparkapi"),
    spec(D, "deepseek-v3.1", "DeepSeek V3.1", "DeepSeek", "budget", 0.0, 2.0, 0.02, 1.0,
         {}, "2026-06-05", "DeepSeek（按 V4 Flash 档估算）",
         "https://api-docs.deepseek.com/quick_start/pricing"),
    spec(D, "deepseek-r1-0528", "DeepSeek R1 (0528)", "DeepSeek", "standard", 0.0, 2.0, 0.02, 1.0,
         {}, "2026-06-05", "DeepSeek（R1 0528 快照，按 V4 Flash 思考模式估算）",
         "https://api-docs.deepseek.com/quick_start/pricing"),
    spec(D, "doubao-seed-2.0-code", "Doubao Seed 2.0 Code", "ByteDance", "budget", 0.8, 2.0, NONE, NONE,
         {}, "2026-06-05", "火山引擎（Seed 2.0 Code 变体，按 Seed 2.0 价）",
         "https://www.volcengine.com/docs/82379/1544106"),
    spec(I, "cursor-auto", "Cursor Auto (混合路由)", "Anysphere", "standard", 2.0, 8.0, NONE, NONE,
         ALIASES_CURSOR_AUTO, "2026-06-05", "Cursor（Auto 自动路由，混合估算）",
         "https://cursor.com/pricing"),
    spec(I, "grok-4.7", "Grok 4.7", "xAI", "premium", 2.0, 8.0, NONE, NONE,
         ALIASES_GROK_4_7, "2026-11-10", "xAI（Grok 4.7 按 Grok 4 公开价估算）",
         "https://docs.x.ai/docs/models"),
    spec(I, "grok-4.6", "Grok 4.6", "xAI", "standard", 2.0, 8.0, NONE, NONE,
         ALIASES_GROK_4_6, "2026-11-10", "xAI（Grok 4.6 按 Grok 4 公开价估算）",
         "https://docs.x.ai/docs/models"),
    spec(I, "grok-4.5", "Grok 4.5", "xAI", "standard", 2.0, 8.0, NONE, NONE,
         {}, "2026-11-10", "xAI（Grok 4.5 按 Grok 4 公开价估算）",
         "https://docs.x.ai/docs/models"),
    spec(I, "composer-2.5", "Cursor Composer 2.5", "Anysphere", "standard", 1.25, 6.0, NONE, NONE,
         {}, "2026-11-10", "Cursor（Composer 2.5，按 Auto 与 Fast 之间估算）",
         "https://cursor.com/pricing"),
    spec(I, "composer-2.5-fast", "Cursor Composer 2.5 Fast", "Anysphere", "budget", 0.5, 2.0, NONE, NONE,
         {}, "2026-11-10", "Cursor（Composer 2.5 Fast，按 Fast 档估算）",
         "https://cursor.com/pricing"),
    spec(I, "gpt-5.2-codex", "GPT-5.2 Codex", "OpenAI", "premium", 10.0, 40.0, NONE, NONE,
         {}, "2026-06-05", "OpenAI（GPT-5.2 Codex 按 o3 档估算）",
         "https://openai.com/api/pricing/"),
    spec(I, "default", "Default (未指定模型)", "GitHub", "budget", 0.15, 0.6, NONE, NONE,
         {}, "2026-06-05", "Copilot（默认模型按 GPT-4o-mini 档估算）",
         "https://github.com/features/copilot/plans"),
    spec(I, "gpt-5.4", "GPT-5.4", "OpenAI", "premium", 15.0, 75.0, 1.5, 15.0,
         {}, "2026-06-05", "OpenAI 官方定价（GPT-5.4 2026.03 旗舰，1M 上下文）",
         "https://openai.com/api/pricing/"),
    spec(I, "gpt-5.5", "GPT-5.5", "OpenAI", "premium", 20.0, 100.0, 2.0, 20.0,
         {}, "2026-06-05", "OpenAI 官方定价（GPT-5.5 2026.04 原生电脑操控）",
         "https://openai.com/api/pricing/"),
    spec(I, "gemini-3.1-pro", "Gemini 3.1 Pro", "Google", "premium", 1.25, 10.0, NONE, NONE,
         {}, "2026-06-05", "Google AI 官方定价（Gemini 3.1 Pro 2026.02）",
         "https://ai.google.dev/gemini-api/docs/pricing"),
    spec(I, "gemini-3.5-flash", "Gemini 3.5 Flash", "Google", "budget", 0.075, 0.3, NONE, NONE,
         {}, "2026-06-05", "Google AI 官方定价（Gemini 3.5 Flash 2026.02）",
         "https://ai.google.dev/gemini-api/docs/pricing"),
    spec(I, "grok-3", "Grok 3", "xAI", "standard", 2.0, 8.0, NONE, NONE,
         {}, "2026-06-05", "xAI 官方定价（Grok 3 2026.03 实时联网）",
         "https://docs.x.ai/docs/models"),
    spec(I, "codellama-3", "CodeLlama 3", "Meta", "budget", 0.15, 1.2, NONE, NONE,
         {}, "2026-06-05", "Meta / Groq（CodeLlama 3 2026.02 代码生成）",
         "https://groq.com/pricing/"),
    spec(I, "mai-thinking-1", "MAI-Thinking-1", "Microsoft", "premium", 10.0, 40.0, NONE, NONE,
         {}, "2026-06-05", "Azure Foundry（MAI-Thinking-1 2026.06 推理旗舰，私有预览）",
         "https://azure.microsoft.com/pricing/details/ai-foundry/"),
    spec(I, "mai-code-1-flash", "MAI-Code-1-Flash", "Microsoft", "budget", 0.5, 2.0, NONE, NONE,
         {}, "2026-06-05", "Azure Foundry（MAI-Code-1-Flash 2026.06 已全面开放）",
         "https://azure.microsoft.com/pricing/details/ai-foundry/"),
    spec(I, "nemotron-5-70b-instruct", "Nemotron-5 70B Instruct", "NVIDIA", "standard", 1.5, 6.0, NONE, NONE,
         {}, "2026-06-05", "NVIDIA NIM（Nemotron-5 2026.02 开源企业级）",
         "https://build.nvidia.com/models"),
    spec(I, "mistral-medium-3.5", "Mistral Medium 3.5", "Mistral", "premium", 2.5, 7.5, NONE, NONE,
         {}, "2026-06-05", "Mistral 官方定价（Medium 3.5 2026.04 128B 开源）",
         "https://mistral.ai/pricing"),
    spec(I, "mistral-small-4", "Mistral Small 4", "Mistral", "budget", 0.2, 0.6, NONE, NONE,
         {}, "2026-06-05", "Mistral 官方定价（Small 4 2026.03 Apache 2.0）",
         "https://mistral.ai/pricing"),
    spec(I, "command-a", "Command A", "Cohere", "standard", 2.5, 10.0, NONE, NONE,
         {}, "2026-06-05", "Cohere 官方定价（Command A 2026.04 企业智能体）",
         "https://cohere.com/pricing"),
    spec(I, "flux-2-pro", "Flux 2 Pro", "Black Forest Labs", "standard", 3.0, 12.0, NONE, NONE,
         {}, "2026-06-05", "Black Forest Labs（Flux 2 2026.03 图像生成）",
         "https://bfl.ai/pricing"),
    spec(I, "jais-3.0", "Jais 3.0", "G42", "standard", 1.5, 6.0, NONE, NONE,
         {}, "2026-06-05", "G42（Jais 3.0 2026.03 阿拉伯语优化）",
         "https://www.g42.ai/"),
    spec(I, "hyperclova-x-3", "HyperCLOVA X 3", "Naver", "standard", 1.5, 6.0, NONE, NONE,
         {}, "2026-06-05", "Naver（HyperCLOVA X 3 2026.04 韩语优化）",
         "https://www.ncloud.com/product/aiService/clovaStudio"),
    spec(D, "ernie-5.1", "ERNIE 5.1", "Baidu", "premium", 6.0, 24.0, NONE, NONE,
         {}, "2026-06-05", "百度千帆官方价目（文心 5.1 2026.05 LMArena 中文第一）",
         "https://cloud.baidu.com/doc/qianfan-docs/s/Jm8r1826a"),
    spec(D, "qwen3.6-max", "Qwen3.6-Max", "Alibaba", "premium", 3.0, 12.0, NONE, NONE,
         {}, "2026-06-05", "阿里云百炼官方价目（Qwen3.6-Max 2026.04 智能体编程）",
         "https://help.aliyun.com/zh/model-studio/models"),
    spec(D, "qwen3.5-max", "Qwen3.5-Max", "Alibaba", "premium", 2.4, 9.6, NONE, NONE,
         ALIASES_QWEN3_5_MAX, "2026-06-05", "阿里云百炼官方价目（Qwen3.5-Max 2026.02 1.2 万亿参数）",
         "https://help.aliyun.com/zh/model-studio/models"),
    spec(D, "hunyuan-3.5", "Hunyuan 3.5", "Tencent", "premium", 4.0, 12.0, NONE, NONE,
         {}, "2026-06-05", "腾讯混元官方价目（混元 3.5 2026.04 多模态）",
         "https://cloud.tencent.com/document/product/1729/97731"),
    spec(D, "glm-5.1", "GLM-5.1", "Zhipu", "premium", 50.0, 50.0, NONE, NONE,
         {}, "2026-06-05", "智谱 AI 开放平台价目（GLM-5.1 2026.05 通用大模型）",
         "https://open.bigmodel.cn/pricing"),
    spec(D, "glm-4.7-flash", "GLM-4.7 Flash", "Zhipu", "budget", 0.1, 0.1, NONE, NONE,
         {}, "2026-06-05", "智谱 AI 开放平台价目（GLM-4.7-Flash 2026.02 开源轻量）",
         "https://open.bigmodel.cn/pricing"),
    spec(D, "kimi-k2.6", "Kimi K2.6", "Moonshot", "standard", 1.5, 4.0, NONE, NONE,
         ALIASES_KIMI_K2_6, "2026-06-05", "Moonshot 官方定价（Kimi K2.6 2026.04 SWE-Bench 第一）",
         "https://platform.moonshot.cn/docs/pricing/chat"),
    spec(D, "doubao-seed-2.0-pro", "Doubao Seed 2.0 Pro", "ByteDance", "premium", 3.0, 12.0, NONE, NONE,
         {}, "2026-06-05", "火山引擎（豆包 5.0 2026.04 多模态旗舰）",
         "https://www.volcengine.com/docs/82379/1544106"),
    spec(D, "doubao-seed-1.6-flash", "Doubao Seed 1.6 Flash", "ByteDance", "budget", 0.3, 0.8, NONE, NONE,
         {}, "2026-06-05", "火山引擎（豆包 4.5 Pro 2026.02 中文领先）",
         "https://www.volcengine.com/docs/82379/1544106"),
    spec(D, "skywork-3.0", "Skywork 3.0", "Kunlun", "standard", 1.0, 2.0, NONE, NONE,
         {}, "2026-06-05", "昆仑万维（天工 3.0 2026.03）",
         "https://platform.tiangong.cn/"),
    spec(D, "step-3.7-flash", "Step-3.7 Flash", "StepFun", "budget", 0.2, 0.8, NONE, NONE,
         {}, "2026-06-05", "阶跃星辰（Step-3.7-Flash 2026.06 开源智能体专用）",
         "https://platform.stepfun.com/docs/pricing/details"),
};

// Models whose price only the user can supply; none ship.
constexpr std::array<PriceSpec, 0> USER_CONFIG_TABLE{};

// Scans in table order and compares exactly, case included; if an id occurred twice, the first
// record would win. Being constexpr, it serves both the merge at compile time and the lookups at
// run time. The pointer refers into the table behind the span, so that table must outlive it.
constexpr const PriceSpec* find_in(std::span<const PriceSpec> table, std::string_view id) {
  for (const auto& s : table) {
    if (s.model_id == id) return &s;
  }
  return nullptr;
}

// The size of the merged array has to be known before the array can be built, so the records are
// counted first. The condition must stay the same as in the second loop of ALL_TABLE: counting too
// few makes that loop write past the end, which stops the compile, and counting too many leaves
// default-built records at the end.
constexpr std::size_t merged_size() {
  std::size_t n = std::size(OFFICIAL_TABLE);
  for (const auto& u : USER_CONFIG_TABLE) {
    if (!find_in(OFFICIAL_TABLE, u.model_id)) ++n;
  }
  return n;
}

// The merged registry. A user-supplied record takes the place of the official one with the same
// id, so the order of the official table is kept, and records with new ids follow at the end. The
// order matters later, because it settles which record gets a name written twice and which of two
// equally long ids the fallback returns.
constexpr auto ALL_TABLE = [] {
  std::array<PriceSpec, merged_size()> out{};
  std::size_t n = 0;
  for (const auto& s : OFFICIAL_TABLE) {
    const PriceSpec* user = find_in(USER_CONFIG_TABLE, s.model_id);
    out[n++] = user ? *user : s;
  }
  for (const auto& u : USER_CONFIG_TABLE) {
    if (!find_in(OFFICIAL_TABLE, u.model_id)) out[n++] = u;
  }
  return out;
}();

// Refuses what could not equal a key from lower_trimmed: an alias written "Auto" would go unfound,
// since the key reads "auto". Empty names are refused for another reason: an empty id is a
// substring of any key, so the fallback would accept it for every unknown name.
constexpr bool is_lower_trimmed(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The index is written with the names as stored, so every id and alias must
// already be in the form a lower-cased, trimmed key takes.
static_assert(std::all_of(ALL_TABLE.begin(), ALL_TABLE.end(), [](const PriceSpec& s) {
  return is_lower_trimmed(s.model_id) &&
         std::all_of(s.aliases.begin(), s.aliases.end(), is_lower_trimmed);
}));

// Walks the registry in order writing each id and then its aliases; a later
// write of the same name replaces the earlier id. Fills `out` in first-write
// order and returns the number of distinct names.
template <std::size_t N>
constexpr std::size_t write_names(std::array<AliasEntry, N>& out) {
  // Counts the entries in use; the rest of the array beyond it is unused space.
  std::size_t n = 0;
  auto write = [&](std::string_view name, std::string_view id) {
    // A linear search through the names so far, as the entries are not sorted yet. It runs only at
    // compile time, so its cost does not reach the program.
    for (std::size_t i = 0; i < n; ++i) {
      if (out[i].name == name) {
        // Because of this, an alias equal to the id of an earlier record redirects that id to the
        // later record. Check a new alias against the existing ids.
        out[i].model_id = id;
        return;
      }
    }
    // The array must have room for each distinct name; writing past its end is not a constant
    // expression and stops the compile.
    out[n++] = {name, id};
  };
  for (const auto& s : ALL_TABLE) {
    // The id goes in before the record's own aliases, so an alias that repeats it finds the entry
    // and adds no second one.
    write(s.model_id, s.model_id);
    for (auto alias : s.aliases) write(alias, s.model_id);
  }
  return n;
}

// Finds the exact size of the index by a trial run. The number of writes, one for each id and one
// for each alias, is an upper bound that is large enough for the scratch array. deepseek-v4-flash,
// for instance, causes three writes but only two names, since one of its aliases repeats its id.
constexpr std::size_t alias_count() {
  // Must itself be a constant, because it is used as an array size.
  constexpr std::size_t writes = [] {
    std::size_t n = 0;
    for (const auto& s : ALL_TABLE) n += 1 + s.aliases.size();
    return n;
  }();
  std::array<AliasEntry, writes> scratch{};
  return write_names(scratch);
}

// The search index: the names are written again, this time into an array of exactly the right
// size, and then sorted. The exact size matters, since spare entries would be sorted in among the
// real names and become part of the search.
constexpr auto ALIAS_TABLE = [] {
  std::array<AliasEntry, alias_count()> out{};
  write_names(out);
  // resolve_model_id uses a binary search on the name, which needs this very order. The names are
  // distinct by now, so the sort leaves no ties open.
  std::sort(out.begin(), out.end(),
            [](const AliasEntry& a, const AliasEntry& b) { return a.name < b.name; });
  return out;
}();

// The range from tab to carriage return also takes in newline, vertical tab and form feed.
// Comparing the characters directly keeps the result independent of the locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Brings a name into the form the index uses: " GPT-4o\n" becomes "gpt-4o". Spaces inside the name
// stay. Only A to Z are lowered, so the bytes of non-ASCII characters pass through unchanged.
std::string lower_trimmed(std::string_view name) {
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  // Copied after trimming, because the view passed in cannot be changed in place.
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

// The tables above are local to this source, so other code reaches them through these spans.
// constinit makes the compiler prove that they are set up at compile time; static initialisers
// elsewhere can therefore read them whatever the order in which they run.
constinit const std::span<const PriceSpec> OFFICIAL_PRICES{OFFICIAL_TABLE};
constinit const std::span<const PriceSpec> USER_CONFIG_MODELS{USER_CONFIG_TABLE};
constinit const std::span<const PriceSpec> ALL_REGISTRY{ALL_TABLE};
constinit const std::span<const AliasEntry> ALIAS_INDEX{ALIAS_TABLE};

// Expects an exact registry id: an alias or another spelling such as "GPT-4o" gives nullptr. For
// names from outside, get_price_spec resolves first.
const PriceSpec* find_registry_record(std::string_view model_id) {
  return find_in(ALL_TABLE, model_id);
}

// Tries the sorted index first and the substring fallback second. The view returned points at the
// id in the registry tables and not at the caller's text, so it can outlive the argument.
std::optional<std::string_view> resolve_model_id(std::optional<std::string_view> model_name) {
  if (!model_name || model_name->empty()) return std::nullopt;
  const std::string key = lower_trimmed(*model_name);
  // A name of blanks passes the first check and is empty only now. It has to stop here, because an
  // empty key is a substring of every id and the fallback would return the longest id in the
  // registry.
  if (key.empty()) return std::nullopt;
  // The comparison must order names as the sort of ALIAS_TABLE does.
  const auto it = std::lower_bound(
      ALIAS_TABLE.begin(), ALIAS_TABLE.end(), key,
      [](const AliasEntry& e, const std::string& k) { return e.name < k; });
  // lower_bound gives the first name not less than the key, which may be a different name or the
  // end, so equality is tested separately.
  if (it != ALIAS_TABLE.end() && it->name == key) return it->model_id;
  // Every id is in the index, so an exact id was found above. What is left
  // is a snapshot or family name: the longest id inside it or containing it.
  const PriceSpec* best = nullptr;
  // Works in both directions. "gpt-4o-mini-preview" contains both "gpt-4o" and "gpt-4o-mini", and
  // the longer id wins. "claude" lies inside three ids and gives claude-sonnet-4-6, the longest of
  // them. Aliases take no part here. Any id added to the registry can therefore change what
  // unlisted names resolve to.
  for (const auto& s : ALL_TABLE) {
    const bool candidate = key.find(s.model_id) != std::string::npos ||
                           s.model_id.find(key) != std::string_view::npos;
    // The strict comparison keeps the earlier record on equal length: "gemini" fits
    // gemini-2.5-flash and gemini-3.5-flash, both 16 characters long, and the first in the table
    // is returned.
    if (candidate && (!best || s.model_id.size() > best->model_id.size())) best = &s;
  }
  if (!best) return std::nullopt;
  return best->model_id;
}

// Every id that resolve_model_id returns comes from ALL_TABLE, the table searched here, so nullptr
// means that the name did not resolve and not that a record is absent.
const PriceSpec* get_price_spec(std::optional<std::string_view> model_name) {
  const auto id = resolve_model_id(model_name);
  return id ? find_registry_record(*id) : nullptr;
}

}  // namespace abacor
