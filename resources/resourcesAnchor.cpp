// The resource bundles are linked as object files; this unit only gives the library a body.
namespace tavlo_resources_anchor {
int anchor = 0;
}
