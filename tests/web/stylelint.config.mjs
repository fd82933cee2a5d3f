// The page's style, held against the browsers in web/.browserslistrc (found
// from web/page.css) by caniuse's data, through doiuse. It knows properties,
// at-rules and selectors, not every value: see doc/testing.md. Run from the
// repository's root by tests/web/compat_check.sh.
export default {
  plugins: ["stylelint-no-unsupported-browser-features"],
  rules: {
    "plugin/no-unsupported-browser-features": [
      true,
      {
        severity: "error",
        ignorePartialSupport: false,
        ignore: [
          // Without it the light colours, set first, stay: the only
          // browsers on the list that lack it (floor: iOS 12.2) have no
          // dark mode.
          "prefers-color-scheme",
          // It only stops a phone's browser from enlarging the text by
          // itself; one without it sizes the text its own way, readable
          // either way. Safari on iPhones takes the -webkit- form beside it.
          "text-size-adjust",
        ],
      },
    ],
  },
};
