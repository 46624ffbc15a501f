// Ends at once with status 0: the cheapest child there is.
int main() {
    return 0;
}
