// A realistic manifest payload, shared by the tests of the manifest records, its verification,
// the manifest fetch and sync. The plugin files' digests and sizes match kManifestPluginFiles;
// the plugin, skill, rule, hook, artifact and theme digests are fixed values of no content.
#pragma once

#include <array>
#include <string_view>

namespace ostrel::testing {

// Names tie the parts together, so an id has to be changed everywhere at once. The hooks that
// acme-review includes are defined under "hooks", one of its files is the source of the
// release-notes skill, and agent-1 names acme-tickets, a server that has no id and takes its name
// instead. Optional parts are left out of some entries: acme-deploy has no hooks or publication.
// Headers and tool_policy are not in sorted order, so a server that is read and written again has
// those keys rearranged. In the raw string a line break inside a JSON value stays a two-character
// escape until it is parsed.
inline constexpr std::string_view kManifestPayload = R"json({
  "min_schema_version": 1,
  "min_ostrel_version": "0.1.0",
  "manifest_version": "2026-12-16T09:30:00Z-5f3a9c1e",
  "issued_at": "2026-12-16T09:30:00Z",
  "not_before": "2026-12-16T09:25:00Z",
  "user_id": "user-7f3c",
  "tenant_id": "acme",
  "user": {
    "id": "user-7f3c",
    "name": "Dana Example",
    "email": "dana@acme.example",
    "display_name": "Dana",
    "roles": [
      "developer",
      "reviewer"
    ]
  },
  "plugins": [
    {
      "id": "acme-review",
      "version": "1.4.0",
      "sha256": "637af72af1018fa2b27e8e366570e3a288bc066d484e3bce71e3cf384d2e48cb",
      "files": [
        {
          "path": ".claude-plugin/plugin.json",
          "sha256": "d0c1706af59ac372e267199698b756026d0a983de25f5eb616866844835b3d13",
          "size": 342
        },
        {
          "path": "skills/release-notes/SKILL.md",
          "sha256": "1f8d1a288133d18c9ceac95e1fe5ba949a95f00e01c1d3837fc9a3d98013d435",
          "size": 95
        },
        {
          "path": "agents/reviewer.md",
          "sha256": "fc6906f921a7823e7a1923e2c1e64fb874ad31a00ed44a753232a587f3825ad1",
          "size": 111
        }
      ],
      "hooks": {
        "governance": true,
        "comms": true,
        "include": [
          "hook-format-on-save",
          "hook-session-audit"
        ]
      },
      "publication": {
        "publication_id": "pub-2026-12-01",
        "resource_id": "res-1",
        "revision_id": "rev-10",
        "generation": 42,
        "bundle_digest": "44de9b5536b8af56a43a88457800d3433a32d6d20f4ecf17753bf44aa911daf9"
      }
    },
    {
      "id": "acme-deploy",
      "version": "0.9.2",
      "sha256": "e80d423ff29d3270ae7962cc406222bd719261ec0b933a18674bc7461f0d237c",
      "files": [
        {
          "path": ".claude-plugin/plugin.json",
          "sha256": "4c961cad24b3d5eb4982ca8205ca81fddb4be6d50cfee778a4a9d9f80bfef739",
          "size": 119
        },
        {
          "path": "commands/deploy.md",
          "sha256": "a2c15c6d3a68303d6bfdea7b0579131c619b655b1c233c1bb8b1dd662b9cd7b0",
          "size": 73
        }
      ]
    }
  ],
  "skills": [
    {
      "publication": {
        "publication_id": "pub-2026-12-02",
        "resource_id": "res-2",
        "revision_id": "rev-20",
        "generation": 7,
        "bundle_digest": "de04a852d56f747934fc3eeb0c50c85ac7a3738984febb0e94b49a8b277d7377"
      },
      "id": "code-review",
      "name": "Code review",
      "description": "Review a change set the Acme way",
      "file_path": "skills/code-review/SKILL.md",
      "tags": [
        "review",
        "quality"
      ],
      "sha256": "ccb317bbe1c0e529769cdfd4b541260ba233ed3c1ea55b0beae822dc86c9c973",
      "instructions": "Read the diff, run the tests, then comment on correctness before style.\n",
      "hosts": [
        "claude-code",
        "opencode"
      ],
      "plugins": [
        "acme-review"
      ],
      "frontmatter": {
        "name": "code-review",
        "description": "Review a change set the Acme way",
        "allowed-tools": [
          "Read",
          "Grep",
          "Bash"
        ],
        "metadata": {
          "owner": "platform",
          "reviewed": true,
          "expires": null
        }
      }
    },
    {
      "id": "release-notes",
      "name": "Release notes",
      "description": "Draft release notes from merged changes",
      "file_path": "skills/release-notes/SKILL.md",
      "sha256": "cd8a2fdbb40ae7b506489d330f13dcded637021ee3173de6390498675e8c66a9",
      "source": {
        "plugin_id": "acme-review",
        "path": "skills/release-notes/SKILL.md"
      },
      "hosts": [
        "claude-code"
      ],
      "plugins": [
        "acme-review"
      ],
      "frontmatter": {
        "name": "release-notes"
      }
    }
  ],
  "rules": [
    {
      "id": "secure-coding",
      "name": "Secure coding",
      "description": "Baseline secure coding rules",
      "file_path": "rules/secure-coding.md",
      "tags": [
        "security"
      ],
      "sha256": "9f79b80a48e6901b66c4ad94247bc864d0dfddb58fca74132e5a97423b3fff8f",
      "instructions": "Never log credentials. Validate every path that comes from outside.\n",
      "hosts": [
        "claude-code",
        "codex-cli",
        "opencode"
      ],
      "publication": {
        "publication_id": "pub-2026-12-03",
        "resource_id": "res-3",
        "revision_id": "rev-30",
        "generation": 3,
        "bundle_digest": "c5404d424ab76db377730dbd4baace4b5b797f775cc26686b188d3b4eb492e7e"
      }
    }
  ],
  "agents": [
    {
      "id": "agent-1",
      "name": "reviewer",
      "display_name": "Reviewer",
      "description": "Reviews change sets",
      "version": "2.0.0",
      "endpoint": "/v1/agents/reviewer",
      "enabled": true,
      "is_default": true,
      "is_primary": true,
      "provider": "anthropic",
      "model": "claude-sonnet",
      "mcp_servers": {
        "source": "explicit",
        "include": [
          "acme-tickets"
        ]
      },
      "skills": {
        "source": "instance",
        "filter": "enabled",
        "exclude": [
          "release-notes"
        ]
      },
      "tags": [
        "review"
      ],
      "system_prompt": "You review code for Acme. Be specific."
    },
    {
      "id": "agent-2",
      "name": "planner",
      "display_name": "Planner",
      "description": "Breaks work into steps",
      "version": "1.0.0",
      "endpoint": "/v1/agents/planner",
      "enabled": false,
      "is_default": false,
      "is_primary": false,
      "provider": null
    }
  ],
  "hooks": [
    {
      "id": "hook-format-on-save",
      "name": "Format on save",
      "description": "Formats edited files",
      "version": "1.1.0",
      "event": "PostToolUse",
      "matcher": "Edit|Write",
      "command": "acme-fmt --changed",
      "is_async": true,
      "timeout": 30,
      "category": "custom",
      "tags": [
        "format"
      ],
      "sha256": "203db78c79b74ee866a5156e5276c7c99fae2071674c12e7ea821ecc94fa76ef"
    },
    {
      "id": "hook-session-audit",
      "name": "Session audit",
      "description": "Records session starts",
      "version": "1.0.0",
      "event": "SessionStart",
      "matcher": "",
      "command": "acme-audit session-start",
      "category": "system",
      "sha256": "6ad60d668995fd76ea2d1cf4c3fcaa5bec4736474a4a54889e1cfd0749e423ab"
    }
  ],
  "managed_mcp_servers": [
    {
      "name": "acme-tickets",
      "url": "https://mcp.acme.example/tickets",
      "transport": "http",
      "headers": {
        "X-Team": "platform",
        "Accept": "application/json"
      },
      "oauth": false,
      "tool_policy": {
        "search_tickets": "allow",
        "delete_ticket": "deny",
        "create_ticket": "prompt"
      }
    },
    {
      "id": "docs",
      "name": "Acme Docs",
      "url": "http://127.0.0.1:8931/mcp",
      "oauth": true
    }
  ],
  "revocations": [],
  "enabled_hosts": [
    "claude-code",
    "codex-cli",
    "opencode"
  ],
  "host_model_protocols": {
    "claude-code": [
      "claude"
    ],
    "opencode": [
      "claude",
      "openai"
    ]
  },
  "artifacts": [
    {
      "id": "artifact-oncall",
      "name": "On-call checklist",
      "description": "What to check first when paged",
      "version": "3",
      "mcp_tools": [
        "search_tickets"
      ],
      "content": "1. Check the dashboard.\n2. Search open tickets.\n",
      "starred": true,
      "sha256": "ae10abc8681c26ac29de34a70c9ca095af5670b7987a39e8562abf02a33043e5",
      "plugins": [
        "acme-review"
      ]
    }
  ],
  "allow_claude_ai_connectors": false,
  "auto_update": "staged",
  "diagnostics": [],
  "marketplaces": [
    {
      "id": "acme",
      "name": "Acme Internal",
      "plugin_ids": [
        "acme-review",
        "acme-deploy"
      ],
      "allow_cross_marketplace_dependencies_on": [
        "community"
      ],
      "external_marketplaces": [
        {
          "name": "community",
          "source": {
            "source": "github",
            "repo": "acme/community-plugins"
          }
        }
      ],
      "external_plugins": [
        {
          "name": "lint-helper",
          "source": {
            "source": "git",
            "url": "https://git.acme.example/lint-helper.git",
            "ref": "v2",
            "sha": "3f2c9d1"
          },
          "description": "Lint and format helpers",
          "version": "2.1.0",
          "strict": false,
          "skills": [
            "lint",
            "format"
          ]
        }
      ],
      "claude_code": {
        "skill_listing_budget_chars": 12000
      },
      "opencode": {
        "min_client_version": "0.6.0",
        "themes": [
          {
            "name": "acme-dark",
            "sha": "fb566f10bbdbf1f7a5c973881225dc3b53bc8a33f10d59b297ea728b69daa6e3"
          }
        ],
        "theme": {
          "name": "acme-light",
          "sha": "878d7aecf8ffb9603f95c40f95233e5171ef70cc258eed3df15c1dd3f8f1d61f"
        },
        "theme_mode": "dark",
        "cli_defaults": {
          "share": "disabled",
          "autoupdate": false
        }
      }
    }
  ]
})json";

// The files of the fixture's plugins, as the gateway publishes them.
struct ManifestPluginFile {
    // Equals the id of an entry under "plugins" in kManifestPayload and is repeated on each row of
    // that plugin: three rows for acme-review, two for acme-deploy. It takes this and the path
    // together to identify a file, since both plugins have a .claude-plugin/plugin.json with
    // different content. A lookup by path alone would stop at the first one, with 342 bytes, where
    // the entry of acme-deploy states 119. Nothing ties the rows to the payload at compile time,
    // so an id renamed here has to be renamed there too, including the lists of other entries that
    // name the plugin.
    std::string_view plugin_id;
    // Spelled exactly as in the plugin's files list. The same path can turn up elsewhere in the
    // payload: skills/release-notes/SKILL.md is also the file_path and the source path of the
    // release-notes skill. The sha256 of that skill entry is a fixed value, though, and not the
    // digest of these bytes; the one in the files list is. The paths skills/code-review/SKILL.md
    // and rules/secure-coding.md have no row, because no plugin lists them and their entries carry
    // the text inline in instructions. A file added to a plugin needs both a row here and an entry
    // in that list.
    std::string_view path;
    // The whole content, from the character after the opening parenthesis to the newline before
    // the closing one. That last newline counts: the sentence in commands/deploy.md has 72
    // characters and makes 73 with it, the size given in the payload. The release-notes skill
    // comes to 95 in the same way, 29 up to and including the blank line and 66 for the sentence.
    // The payload's size and sha256 are literals and not computed from these bytes, so a change of
    // even one space here needs new values there. The view points at a string literal and owns
    // nothing.
    std::string_view bytes;
};

// The rows follow the payload, plugin by plugin and in the order of each files list. The count is
// part of the type: a sixth row would not compile, while a missing one would leave an empty entry
// at the end without an error. The two plugin.json texts show both forms of author, an object and
// a string, and the first also has both forms of dependency. Its lint-helper comes from the
// community marketplace; the payload declares both, with the plugin at 2.1.0, which fits ^2.0.0.
// The versions 1.4.0 and 0.9.2 repeat those of the plugin entries.
inline constexpr std::array<ManifestPluginFile, 5> kManifestPluginFiles = {{
    {"acme-review", ".claude-plugin/plugin.json", R"file({
  "name": "acme-review",
  "description": "Code review helpers for Acme repositories",
  "version": "1.4.0",
  "author": {
    "name": "Acme Platform",
    "email": "platform@acme.example"
  },
  "dependencies": [
    "acme-deploy",
    {
      "name": "lint-helper",
      "version": "^2.0.0",
      "marketplace": "community"
    }
  ]
}
)file"},
    {"acme-review", "skills/release-notes/SKILL.md", R"file(---
name: release-notes
---

Summarise the merged changes since the last tag as release notes.
)file"},
    {"acme-review", "agents/reviewer.md", R"file(---
name: reviewer
description: Reviews a change set
---

Review the diff for correctness first, style second.
)file"},
    {"acme-deploy", ".claude-plugin/plugin.json", R"file({
  "name": "acme-deploy",
  "description": "Deploy commands",
  "version": "0.9.2",
  "author": "Acme Release Team"
}
)file"},
    {"acme-deploy", "commands/deploy.md", R"file(Deploy the current branch to the staging environment and report the URL.
)file"},
}};

}  // namespace ostrel::testing
