// The page's script and its service worker, held against the browsers in
// web/.browserslistrc (found from each file): the calls they make, by
// eslint-plugin-compat (MDN's and caniuse's data), and the language, by
// eslint-plugin-es-x. Run from the repository's root by
// tests/web/compat_check.sh.
import compat from "eslint-plugin-compat";
import esX from "eslint-plugin-es-x";

export default [
  {
    files: ["web/*.js"],
    // Both are classic scripts: the page's inline one and a worker
    // registered without type "module".
    languageOptions: { ecmaVersion: "latest", sourceType: "script" },
  },
  compat.configs["flat/recommended"],
  // The oldest engine on the list, iOS's Safari (floor: iOS 12.2), has all of ES2018 but
  // RegExp lookbehind (Safari 16.4): the scripts are written in that,
  // with no compile step.
  esX.configs["flat/restrict-to-es2018"],
  esX.configs["flat/no-new-in-esnext"],
  {
    rules: {
      "es-x/no-regexp-lookbehind-assertions": "error",
      // Taken only where the browser has it; atob decodes the module
      // everywhere else.
      "es-x/no-uint8array-frombase64": ["error", { allowTestedProperty: true }],
      // Engines older than the 'wasm-unsafe-eval' keyword compile a module
      // only under 'unsafe-eval', which lets text be run as code too: the
      // scripts never do that.
      "no-eval": "error",
      "no-implied-eval": "error",
      "no-new-func": "error",
    },
  },
];
