// The calls the page gives the module (web/page.js, as the module "page";
// console/platform_web.cpp declares them): named here as emcc's library,
// so that any other symbol left undefined stops the link. Their bodies are
// never used: the module is a standalone one, and emcc's JavaScript is not.
mergeInto(LibraryManager.library, {
  read: function () {},
  write: function () {},
  wait_for_key: function () {},
});
