// Lint of the editor's sources: the recommended JavaScript and TypeScript rules, the React hooks
// rules, and no `any`.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import react_hooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["node_modules", "../src/servers/web-build"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": react_hooks },
    rules: {
      ...react_hooks.configs.recommended.rules,
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-explicit-any": "error",
      "@typescript-eslint/no-unused-vars": ["error", { varsIgnorePattern: "^_", argsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" }],
    },
  },
);
