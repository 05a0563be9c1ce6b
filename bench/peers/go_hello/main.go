// The peer of bench/startup.sh: the Go hello-world, the start-up that a
// command which makes no request is held against.
package main

import "fmt"

func main() {
	fmt.Println("hello, world")
}
